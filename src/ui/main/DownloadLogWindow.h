#pragma once

// The error log of one download, followed live while open: read it, copy it,
// save it as a text file. A dialog-like window owned by the details window;
// Escape closes it, as it does every other window. UI thread only.

#include "core/engine/DownloadManager.h"

#include <QCoro/QCoroTask>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QPlainTextEdit;

namespace Tarnfetch {

class DesktopService;
class FlatButton;

class DownloadLogWindow : public QWidget {
    Q_OBJECT
public:
    // folder: where the save picker starts before any log was saved.
    DownloadLogWindow(QWidget* owner, Core::DownloadItemPtr item, std::shared_ptr<DesktopService> desktop,
                      QString folder);

    void Refresh();
    void Copy();
    QCoro::Task<> SaveAsync();
    // Writes text to path whole or not at all; throws with the reason.
    static void WriteLog(const QString& path, const QString& text);
    // The log's text: the lines oldest first, joined with line feeds.
    static QString LogText(const Core::DownloadItem& item);

    // Tests answer the save picker here: the chosen path, or empty for cancel.
    using Picker = std::function<QString(QWidget* owner, const QString& folder)>;
    static Picker& SavePicker();

    QPlainTextEdit* Text = nullptr;
    FlatButton* CopyButton = nullptr;
    FlatButton* SaveButton = nullptr;
    QTimer RefreshTimer;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Build();
    QCoro::Task<QString> PickAsync();

    Core::DownloadItemPtr m_item;
    std::shared_ptr<DesktopService> m_desktop;
    QString m_folder;
    QString m_shown;
};

} // namespace Tarnfetch
