#pragma once

// One media download from its video-page link to a finished file: either the
// direct path (yt-dlp only reads the stream links; the segmented HTTP engine
// fetches the streams; FFmpeg joins them; MediaDirect.cpp) or the whole job
// (yt-dlp downloads by itself while its progress lines are followed). Both
// end in PublishResultAsync: subtitles, then a move to a unique name.
//
// A run blocks its worker thread. It changes the record's fields only under
// the item's lock and sets no status; the manager settles the outcome.

#include "core/engine/ChildProcess.h"
#include "core/engine/RunSettings.h"
#include "core/media/MediaTools.h"
#include "core/model/DateTime.h"
#include "core/model/DownloadItem.h"
#include "core/model/Records.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace Tarnfetch::Core {

class EngineContext;
class HttpRequestError;

class MediaDownloader {
public:
    struct DirectPlan {
        QString MediaId;
        QString OutputName;
        QList<MediaStream> Streams;
        DateTime ExpiresUtc;
    };

    // How a page's files are named, read from one "-J" output.
    struct PageNames {
        QString MediaId;
        // "Title [id]": the stem of the output and of every working file,
        // short enough that every ending those names get keeps them within
        // 255 bytes (at most Budget bytes).
        QString Stem;
        qsizetype Budget = 0;
        // yt-dlp's output extension without its dot; empty when it gives none.
        QString Extension;
    };

    // engine: its HTTP client and time-outs; it must outlive the run.
    MediaDownloader(DownloadItem& item, std::shared_ptr<const RunSettings> settings, EngineContext& engine,
                    std::stop_token token);

    DownloadItem& Item;
    std::shared_ptr<const RunSettings> Settings;
    EngineContext& Engine;
    std::stop_token Token;
    // Saves the list once a new plan is adopted, before any stream file
    // exists (the manager's save request); may be empty.
    std::function<void()> SaveNamedList;
    // The clock of link expiry (tests move it).
    std::function<DateTime()> UtcNow = [] { return DateTime::UtcNow(); };

    void RunAsync();

    // ---- The whole job ----
    void RunYtDlpAsync();
    void ExecuteRunYtDlpAsync();
    void PublishResultAsync(const QString& path, const std::optional<QString>& outputName);
    QStringList BuildArgs(const QString& outputTemplate = SpecTemplate());
    // outputTemplate: yt-dlp's "-o"; the Part's own for a "-J" run.
    void AddChoiceArgs(QStringList& arguments, const QString& outputTemplate = SpecTemplate());
    QString OutputName(const QString& produced);
    // The whole job's result in the working folder: the file whose name
    // carries the download's WorkTag right before its extension (by the
    // media id for a record without an id of its own).
    static std::optional<QString> FindResult(const DownloadRecord& record);
    static std::optional<QString> Quoted(const QString& line);
    static QString DisplayName(const QString& fileName);
    static qint64 Num(const QString& text);

    // ---- Reading the page and naming its files ----
    static QString SpecTemplate() { return QStringLiteral("%(title).150B [%(id)s].%(ext)s"); }
    // yt-dlp's "-J" output for this download's choice of formats.
    QByteArray ReadPageJson();
    // This run's page names: from its "-J" run when it had one, else from one now.
    PageNames ReadPageNames();
    static PageNames NamesFromJson(const QByteArray& json);
    // "Title [id]" in at most budget bytes of UTF-8 (at least 32), every
    // character through FileNames' rule: at most 150 bytes of title; the id
    // whole, or cut inside its brackets where whole it would leave the title
    // less than half. Missing title or id: the other alone.
    static QString NameStem(const Text& title, const Text& id, qsizetype budget);
    // A piece of the download's own id (8 characters of it) that its working
    // file names carry, so no two downloads ever share one.
    static QString WorkTag(const DownloadRecord& record);
    // A template for yt-dlp that yields text literally.
    static QString LiteralTemplate(const QString& text);
    // name without "." + tag right before its extension; unchanged without it.
    static QString WithoutWorkTag(const QString& name, const QString& tag);

    // ---- The direct path ----
    bool RunDirectAsync();
    std::optional<DirectPlan> ReadLinksAsync();
    std::optional<DirectPlan> ExecuteReadLinksAsync();
    // The plan in yt-dlp's "-J" output (before the streams are probed); none
    // when it allows no direct download. Throws JsonError, FormatError.
    std::optional<DirectPlan> PlanFromJson(const QByteArray& json);
    void Adopt(const DirectPlan& plan);
    void Forget(bool forGood);
    void DeleteStreamFiles(const QList<MediaStream>& streams);
    qint64 BytesOnDisk();
    qint64 BytesOnDiskLocked();
    void FetchStreamAsync(qsizetype index, qint64 offset);
    void JoinAsync();
    static bool IsLinkError(const HttpRequestError& error);
    static std::optional<DateTime> LinkExpiry(const QString& url);
    static std::optional<QString> CookieHeader(const QString& cookieText);
    // The FFmpeg command line of a join (inputs in order, then the output).
    static QStringList JoinArgs(const QList<MediaStream>& streams, const QStringList& inputs, const QString& output);

private:
    // One yt-dlp process of this run: the item's ToolProcess while it
    // lives, killed with its group when the token fires.
    class ToolRun {
    public:
        ToolRun(DownloadItem& item, std::stop_token token, const QStringList& arguments);
        ~ToolRun();
        ChildProcess& Process() { return *m_process; }

    private:
        DownloadItem& m_item;
        std::shared_ptr<ChildProcess> m_process;
        std::optional<KillOnStop> m_kill;
    };

    DownloadRecord Snapshot() const;
    QString WorkingFolder() const;
    // A tool run wrapped in the one retry without cookies.
    void WithCookieRetry(const std::function<void()>& run);
    // yt-dlp's path of a result, when it names a regular file inside the
    // working or the download folder.
    std::optional<QString> CheckedResult(const QString& path) const;

    // Frees the result's name this run holds in the download folder.
    void ReleaseHeldName();
    // The extension the whole job's result will have: the audio choice's
    // when FFmpeg extracts it, else the page's.
    QString OutputExtension(const PageNames& page);

    QString m_printFile;
    std::optional<PageNames> m_page;
    // The result's name held in the download folder while the whole job runs.
    QString m_heldFolder, m_heldName;
};

} // namespace Tarnfetch::Core
