/*
 * Passes requests to the desktop through Qt and D-Bus, and runs file pickers as coroutines. The
 * three picker functions differ only in how they set up a QFileDialog; ChosenAsync then opens it,
 * waits for it to finish and deletes it. An empty list from there means no choice, which the
 * single-path pickers turn into an empty string.
 */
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
    // The prefix test is case-sensitive; whatever does not match is taken as a local path.
    const bool web = path.startsWith(QLatin1String("https://")) || path.startsWith(QLatin1String("http://"));
    QDesktopServices::openUrl(web ? QUrl(path) : QUrl::fromLocalFile(path));
}

void DesktopService::ShowInFolder(const QString& path, const QString& folder)
{
    QString target = folder;
    // A given folder wins; without one the file's own folder is used, so "/a/b.txt" gives "/a".
    if (target.isEmpty() && !path.isEmpty()) target = QFileInfo(path).absolutePath();
    // Captures target by value, because the D-Bus reply may call this after ShowInFolder has
    // returned. An empty target opens nothing.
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
    // ShowItems expects URIs, not plain paths.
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

QCoro::Task<QString> DesktopService::PickFolderAsync(QWidget* owner, QString title, QString start)
{
    return PickDirectoryAsync(owner, std::move(title), std::move(start));
}

namespace {

// The picker must outlive the wait: the awaited signal resumes us through a
// queued call tied to the picker, so a picker deleted on close would never
// resume us, and its choice would be gone.
QCoro::Task<QStringList> ChosenAsync(QFileDialog* made)
{
    made->setAttribute(Qt::WA_DeleteOnClose, false);
    QPointer<QFileDialog> picker = made;
    // Only a direct parent that is a dialog is linked; its end rejects the picker, which emits
    // finished and so ends the wait below.
    if (auto* dialog = qobject_cast<QDialog*>(picker->parentWidget()))
        QObject::connect(dialog, &QDialog::finished, picker, &QDialog::reject);
    picker->open();
    const int result = co_await qCoro(picker.data(), &QDialog::finished);
    if (!picker) co_return QStringList();
    // The selection is read only after acceptance, so a file merely highlighted when the user
    // cancels is not returned.
    const QStringList chosen = result == QDialog::Accepted ? picker->selectedFiles() : QStringList();
    picker->deleteLater();
    co_return chosen;
}

} // namespace

QCoro::Task<QStringList> PickFilesAsync(QWidget* owner, QString title, QString filter)
{
    // This is no coroutine itself: it sets up the picker and hands on the task of ChosenAsync.
    auto* picker = new QFileDialog(owner, title, QString(), filter);
    picker->setFileMode(QFileDialog::ExistingFiles);
    return ChosenAsync(picker);
}

QCoro::Task<QString> PickDirectoryAsync(QWidget* owner, QString title, QString start)
{
    auto* picker = new QFileDialog(owner, title, start);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
    const QStringList chosen = co_await ChosenAsync(picker);
    co_return chosen.isEmpty() ? QString() : chosen.first();
}

QCoro::Task<QString> PickSaveFileAsync(QWidget* owner, QString title, QString suggested, QString filter,
                                       QString suffix)
{
    auto* picker = new QFileDialog(owner, title, suggested, filter);
    picker->setAcceptMode(QFileDialog::AcceptSave);
    picker->setFileMode(QFileDialog::AnyFile);
    // With the suffix "txt", a typed "notes" comes back as "notes.txt".
    if (!suffix.isEmpty()) picker->setDefaultSuffix(suffix);
    const QStringList chosen = co_await ChosenAsync(picker);
    co_return chosen.isEmpty() ? QString() : chosen.first();
}

} // namespace Tarnfetch
