#pragma once

// What the windows ask of the desktop: opening a file or folder, showing a
// file selected in the file manager, the clipboard and the folder picker.
// Tests put their own.

#include <QCoro/QCoroTask>
#include <QString>

class QWidget;

namespace Tarnfetch {

class DesktopService {
public:
    virtual ~DesktopService() = default;
    virtual void Open(const QString& path);
    // Selects path in the file manager, or opens folder when that is not possible.
    virtual void ShowInFolder(const QString& path, const QString& folder);
    virtual void SetClipboardText(const QString& text);
    // The chosen folder's local path, or empty when cancelled. start: the
    // folder it opens in, or empty.
    virtual QCoro::Task<QString> PickFolderAsync(QWidget* owner, QString title, QString start = {});
};

} // namespace Tarnfetch
