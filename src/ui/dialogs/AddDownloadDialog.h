#pragma once

// The modal window every added link passes through: it shows what the links
// are (a file with its size, a video page with its qualities, a playlist
// with its videos, a torrent with its files, several links as a filterable
// list), takes the folder, name, category, tags, referrer, quality and
// subtitles, and closes with an AddResult.
//
// Everything runs on the UI thread; probes run on worker threads, each with
// a stop_source of its own, and a result is applied only while its source
// is still the current one. Every await resumes through a guard on the
// dialog, so nothing touches a closed dialog.
// AddDownloadDialog.cpp: construction, layout, helpers, Submit.
// AddDownloadProbe.cpp: probing, playlists and imports.

#include "core/media/MediaTools.h"
#include "ui/dialogs/AddResult.h"
#include "ui/dialogs/TorrentFileList.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;

namespace Tarnfetch {

namespace Core {
class DownloadManager;
}
class FlatButton;
class IconWidget;
class LinkList;
class PlaylistList;

// Requests by trimmed link: a later one replaces an earlier one, whose key
// keeps its first place. Lookups do not walk the list.
struct RequestMap {
    QStringList Keys;
    QHash<QString, Core::LinkRequest> ByKey;
    void Set(const QString& key, Core::LinkRequest request)
    {
        if (!ByKey.contains(key)) Keys.append(key);
        ByKey.insert(key, std::move(request));
    }
    const Core::LinkRequest* Find(const QString& key) const
    {
        const auto it = ByKey.constFind(key);
        return it == ByKey.cend() ? nullptr : &*it;
    }
    Core::LinkRequest* Find(const QString& key)
    {
        const auto it = ByKey.find(key);
        return it == ByKey.end() ? nullptr : &*it;
    }
};

class AddDownloadDialog : public QDialog {
    Q_OBJECT
public:
    // How long a probe may run; tests shorten them.
    struct Limits {
        std::chrono::milliseconds Probe{std::chrono::seconds(30)};
        std::chrono::milliseconds Magnet{std::chrono::seconds(45)};
        std::chrono::milliseconds Playlist{std::chrono::seconds(600)};
    };
    static Limits& Timeouts();
    // "Import TXT" refuses bigger files.
    static constexpr qint64 MaxTextFileBytes = 16 * 1024 * 1024;
    // A local .torrent file larger than this is refused.
    static constexpr qint64 MaxTorrentFileBytes = 10'000'000;

    // Called with each dialog once it is shown; tests drive it from here.
    static std::function<void(AddDownloadDialog&)>& Opened();
    // Closes every open add dialog without a result (the program is exiting).
    static void CloseAll();

    static QCoro::Task<std::optional<AddResult>> ShowAsync(QWidget* owner, QList<Core::LinkRequest> requests,
                                                           Core::DownloadManager& manager, bool batch);

    AddDownloadDialog(QWidget* owner, const QList<Core::LinkRequest>& requests, Core::DownloadManager& manager,
                      bool batch);
    ~AddDownloadDialog() override;

    // ---- Helpers ----
    QStringList Links();
    Core::LinkRequest RequestFor(const QString& link) const;
    bool IsMedia(const QString& link) const;
    bool IsTorrentLink(const QString& text) const;
    void SetName(const QString& name);
    void UpdateNameRowVisibility();
    void ShowInfo(const QString& icon, const QString& title, const QString& detail);
    void ShowTorrent(const std::optional<QString>& source, const std::optional<QByteArray>& bytes);
    void FillQualities(const std::optional<QList<qint32>>& heights);
    void UpdateSide();
    QCoro::Task<> Submit(bool start);
    QCoro::Task<> BrowseAsync();

    // ---- Probing, playlists, imports ----
    QCoro::Task<> ProbeAsync();
    void CancelMagnetProbe();
    void ResetPlaylist();
    void AddPlaylistBatch(const QString& link, const Core::Text& title, QList<Core::PlaylistEntry> entries);
    void FinishPlaylist(const QString& link, const Core::PlaylistInfo& info);
    void ShowPlaylistInfo(const QString& link, bool done);
    static QList<Core::LinkRequest> VideoRequests(const Core::LinkRequest& source,
                                                  const QList<Core::PlaylistEntry>& entries, const QString& referrer);
    QCoro::Task<bool> ExpandPlaylistAsync(QString link, Core::LinkRequest request, QString referrer,
                                          QList<Core::LinkRequest>* output);
    QCoro::Task<> ImportClipboardAsync();
    QCoro::Task<> ImportTextFilesAsync();
    QCoro::Task<> ImportTextAsync(QString text);
    QCoro::Task<> PickTorrentAsync();
    // The pickers: the real ones (QFileDialog, opened with open()) unless a test
    // puts its own. Each answers the chosen local paths.
    std::function<QCoro::Task<QStringList>()> PickTextFiles;
    std::function<QCoro::Task<QStringList>()> PickTorrentFiles;
    // The folder picker (start folder or empty); answers the chosen folder or empty.
    std::function<QCoro::Task<QString>(QString)> PickFolder;

    // ---- State ----
    Core::AppSettings& Settings;
    RequestMap RequestsByUrl;
    const bool IsBatch;
    QTimer ProbeTimer;
    std::optional<QString> LastProbedLink;
    std::optional<QString> TorrentSource;
    std::optional<QByteArray> TorrentBytes;
    std::optional<QString> PlaylistLink;
    std::optional<Core::PlaylistInfo> ShownPlaylist;
    std::optional<QString> LinkError;
    std::optional<QString> ProbedName;
    bool NameEdited = false;
    bool SettingName = false;
    std::optional<AddResult> Result;
    bool ProbeRunning() const { return m_probe != nullptr; }
    bool MagnetRunning() const { return m_magnet != nullptr; }

    // ---- Controls ----
    QPlainTextEdit* LinkBox = nullptr;
    QWidget* NameRow = nullptr;
    QLineEdit* NameBox = nullptr;
    QLineEdit* FolderBox = nullptr;
    QWidget* ReferrerRow = nullptr;
    QLineEdit* ReferrerBox = nullptr;
    QLineEdit* TagsBox = nullptr;
    QComboBox* QualityList = nullptr;
    QComboBox* SubtitleList = nullptr;
    QComboBox* CategoryList = nullptr;
    QCheckBox* AutoSubtitles = nullptr;
    QCheckBox* VideoPageMode = nullptr;
    QCheckBox* PlaylistBox = nullptr;
    QCheckBox* PlaylistFolderBox = nullptr;
    QWidget* MediaOptions = nullptr;
    QWidget* InfoPanel = nullptr;
    IconWidget* InfoIcon = nullptr;
    QLabel* InfoTitle = nullptr;
    QLabel* InfoDetail = nullptr;
    FlatButton* DownloadNowButton = nullptr;
    FlatButton* AddPausedButton = nullptr;
    FlatButton* CancelButton = nullptr;
    FlatButton* PasteButton = nullptr;
    FlatButton* ImportButton = nullptr;
    FlatButton* ScanButton = nullptr;
    FlatButton* TorrentButton = nullptr;
    QWidget* SideColumn = nullptr;
    QWidget* TorrentSide = nullptr;
    QWidget* PlaylistSide = nullptr;
    QWidget* LinksSide = nullptr;
    TorrentFileList* Files = nullptr;
    const QList<TorrentFileEntry>& FileEntries() const { return m_fileEntries; }
    PlaylistList* Playlist = nullptr;
    LinkList* Links_ = nullptr;
    QString InfoIconPath() const { return m_infoIcon; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    // One probe's cancellation: a stop source, and whether its own time-out fired.
    struct ProbeRun {
        std::stop_source Source;
        std::atomic<bool> TimedOut{false};
    };
    using RunPtr = std::shared_ptr<ProbeRun>;

    void BuildLayout();
    QWidget* Field(const QString& label, QWidget* control);
    QWidget* SideField(const QString& label, QWidget* list, QWidget* extra);
    QLabel* Label(const QString& text);
    void SetSubmitEnabled(bool enabled);
    // A message over the dialog with its title and one "OK" button.
    QCoro::Task<> ShowMessage(QString text, bool translatedOk = false);
    void StartProbe();
    // A new run with a time-out (none for zero); it does not yet become current.
    RunPtr NewRun(std::chrono::milliseconds limit);
    void EndProbe();
    bool IsCurrent(const RunPtr& run) const { return run && m_probe == run; }
    QString FailureText(const RunPtr& run, const std::exception_ptr& error) const;
    void SetModes(const std::function<void()>& change);
    void HideAllForPattern();
    bool ReadsAsPlaylist(const QString& link) const;
    void SetSideField(QWidget* field, bool shown);
    Core::LinkRequest* StoredRequest(const QString& link);
    QString CurrentReferrer(const Core::LinkRequest& request) const;
    static bool StartsWithMagnet(const QString& text);

    QCoro::Task<> ProbeMagnet(QString link);
    QCoro::Task<> ProbeLocalTorrent(QString link, quint64 serial);
    QCoro::Task<> ProbeTorrentLink(QString link, Core::LinkRequest request, QString referrer, RunPtr run);
    QCoro::Task<> ProbeFile(QString link, Core::LinkRequest request, QString referrer, RunPtr run);
    QCoro::Task<> ProbeVideoPage(QString link, Core::LinkRequest request, QString referrer, RunPtr run);
    QCoro::Task<> ProbePlaylist(QString link, Core::LinkRequest request, QString referrer, RunPtr run);
    // Runs off the UI thread: tools, cookie file, the list. Callbacks are
    // called on the worker and must post.
    static Core::PlaylistInfo ReadPlaylist(const Core::HttpClient& client, QString link, Core::LinkRequest request,
                                           QString referrer, std::stop_token token, Core::Text cookiesFromBrowser,
                                           const Core::ToolProgress& progress, const Core::PlaylistBatch& batch);

    // The link box's text as last parsed, with its links or its pattern's fault.
    struct ParsedLinks {
        QString Text;
        QStringList Links;
        std::optional<QString> Error;
    };
    std::optional<ParsedLinks> m_parsed;

    Core::DownloadManager& m_manager;
    RunPtr m_probe;   // ProbeCancellation
    RunPtr m_magnet;  // MagnetCancellation
    quint64 m_runSerial = 0;
    bool m_changingModes = false;
    bool m_closed = false;
    // The link the playlist box was last shown for; a new one ticks it again.
    std::optional<QString> m_playlistBoxLink;
    QString m_infoIcon;
    QGridLayout* m_body = nullptr;
    QWidget* m_form = nullptr;
    QScrollArea* m_scroll = nullptr;
    bool m_followPending = false;
    // The height the content asks for, within the screen's work area (frame included).
    int FittedHeight() const;
    // With no side column the height follows the content.
    void FollowContent();
    // The listed torrent's files, shown by Files.
    QList<TorrentFileEntry> m_fileEntries;
};

} // namespace Tarnfetch
