#include "ui/common/DesktopService.h"

#include <QClipboard>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

namespace Tarnfetch {

void DesktopService::Open(const QString& path)
{
    const bool web = path.startsWith(QLatin1String("https://")) || path.startsWith(QLatin1String("http://"));
    QDesktopServices::openUrl(web ? QUrl(path) : QUrl::fromLocalFile(path));
}

void DesktopService::ShowInFolder(const QString& path, const QString& folder)
{
    QString target = folder;
    if (target.isEmpty() && !path.isEmpty()) target = QFileInfo(path).absolutePath();
    auto openFolder = [target] {
        if (!target.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(target));
    };
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Asked without waiting: the file manager may take its time to start.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [openFolder](QDBusPendingCallWatcher* w) {
        if (w->isError()) openFolder();
        w->deleteLater();
    });
}

void DesktopService::SetClipboardText(const QString& text)
{
    if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
}

QCoro::Task<QString> DesktopService::PickFolderAsync(QWidget* owner, QString title)
{
    QPointer<QFileDialog> dialog = new QFileDialog(owner, title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog) co_return QString();
    if (result != QDialog::Accepted) {
        dialog->deleteLater();
        co_return QString();
    }
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    co_return chosen.isEmpty() ? QString() : chosen.first();
}

} // namespace Tarnfetch
