#pragma once

// What the windows ask of the desktop: opening a file or folder, showing a
// file selected in the file manager, the clipboard and the folder picker.
// Tests put their own.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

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

// The pickers, opened with open() so that the event loop goes on meanwhile.
// Closing an owner that is a dialog ends its picker without a choice.
// The chosen files' local paths (several allowed), or none when cancelled; filter: "Name (*.a *.b)".
QCoro::Task<QStringList> PickFilesAsync(QWidget* owner, QString title, QString filter);
// The chosen folder's local path, or empty when cancelled.
QCoro::Task<QString> PickDirectoryAsync(QWidget* owner, QString title, QString start);
// The path to save to, or empty when cancelled. suggested: the proposed file's
// path; suffix: added to a name typed without one.
QCoro::Task<QString> PickSaveFileAsync(QWidget* owner, QString title, QString suggested, QString filter,
                                       QString suffix);

} // namespace Tarnfetch
