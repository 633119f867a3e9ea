#pragma once

// Makes a .torrent file from a file or folder: the user picks the source,
// piece size, trackers, comment and private flag; the dialog asks where to
// save, hashes with visible progress, writes the file and, when asked, adds
// the new torrent to the list so that it seeds from the source's folder.
//
// Closing with the title bar lets a running creation finish in the
// background; "Close", Escape and the shutdown token cancel it.

#include "core/engine/DownloadManager.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <functional>
#include <stop_token>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;

namespace Tarnfetch {

class FlatButton;

class TorrentCreatorDialog : public QDialog {
    Q_OBJECT
public:
    // shutdown cancels a running creation when the program exits.
    explicit TorrentCreatorDialog(Core::DownloadManager& manager, QWidget* owner = nullptr,
                                  std::stop_token shutdown = {});
    ~TorrentCreatorDialog() override;
    // Opens a dialog over owner without waiting for it; it frees itself once
    // closed and no creation runs.
    static TorrentCreatorDialog* Open(Core::DownloadManager& manager, QWidget* owner, std::stop_token shutdown = {});

    struct PieceSizeEntry {
        const char* Label;
        int Length;
    };
    static const QList<PieceSizeEntry>& PieceSizes();

    QCoro::Task<> PickFileAsync();
    QCoro::Task<> PickFolderAsync();
    QCoro::Task<> CreateAsync();

    // The pickers: (owner, title, suggested name) -> local path, empty when
    // cancelled. Tests put their own.
    using Picker = std::function<QString(QWidget*, const QString&, const QString&)>;
    Picker PickFile, PickFolder, PickSave;

    bool Creating() const { return m_creating; }
    // Called on the hashing thread at each progress report; tests hold the run there.
    static std::function<void()>& HashingHookForTesting();

    QLineEdit* SourceBox = nullptr;
    QComboBox* PieceSizeBox = nullptr;
    QPlainTextEdit* TrackerBox = nullptr;
    QLineEdit* CommentBox = nullptr;
    QCheckBox* PrivateCheck = nullptr;
    QCheckBox* SeedCheck = nullptr;
    QProgressBar* Progress = nullptr;
    QLabel* StatusLine = nullptr;
    FlatButton* CreateButton = nullptr;
    FlatButton* CloseButton = nullptr;

signals:
    // A creation ended, whatever way.
    void CreationEnded();
    // The new torrent was added to seed its source.
    void SeedingAdded(const Core::DownloadItemPtr& item);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CancelAndClose();
    void ShowStatus(const QString& text);

    Core::DownloadManager& m_manager;
    std::stop_token m_shutdown;
    std::unique_ptr<std::stop_source> m_current;
    bool m_creating = false;
};

} // namespace Tarnfetch
