// The add dialog's probing: what each link is, found off the UI thread and
// applied only while its run is the current one; playlists, and the imports.

#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/dialogs/ToolDialogParts.h"

#include "core/engine/BlankText.h"
#include "core/engine/DownloadManager.h"
#include "core/engine/EngineContext.h"
#include "core/engine/ErrorText.h"
#include "core/engine/UiThread.h"
#include "core/model/Errors.h"
#include "core/model/Format.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "core/torrent/TorrentFront.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/LinkList.h"
#include "ui/dialogs/PlaylistList.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScopeGuard>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>


namespace Tarnfetch {

using namespace Core;

namespace {

// Runs work on a thread of its own; its value lands in out. Not a coroutine
// itself: g++ 12 mishandles a function object taken by a coroutine.
template <typename T, typename F>
QCoro::Task<OffThreadOutcome> OffUi(const std::shared_ptr<std::optional<T>>& out, F work)
{
    // The result slot is shared with the caller, so the worker can still write to it after the
    // dialog and its coroutine are gone. When work throws, emplace is not reached and the optional
    // stays empty, which is why callers look at Failure before they dereference it.
    return RunOffUiThread([out, work = std::move(work)]() mutable { out->emplace(work()); });
}

// The failure's own message; ErrorText's wording when it carries none.
QString OwnMessage(const std::exception_ptr& error)
{
    const QString own = MessageOf(error);
    return own.isEmpty() ? DownloadManager::ErrorText(error) : own;
}

// A local .torrent file: regular, and at most the cap.
QByteArray ReadTorrentFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile()) throw IoError(L::F("{0} is not a regular file.", info.fileName()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw IoError(file.errorString());
    // Asking for one byte past the cap tells a file of exactly the cap, which passes, from a
    // larger one, without reading the larger one whole.
    const QByteArray bytes = file.read(AddDownloadDialog::MaxTorrentFileBytes + 1);
    if (bytes.size() > AddDownloadDialog::MaxTorrentFileBytes)
        throw IoError(L::F("The .torrent file is larger than {0} bytes.", AddDownloadDialog::MaxTorrentFileBytes));
    return bytes;
}

QString NewCookieName()
{
    // A fresh UUID per call gives each probe its own cookie file, so two overlapping probes cannot
    // overwrite or delete one another's. Id128 writes the UUID as 32 hex digits without braces or
    // hyphens.
    return QStringLiteral("probe-") + QUuid::createUuid().toString(QUuid::Id128);
}

QString DurationText(double seconds)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // The empty result makes ProbeVideoPage leave the duration out.
    if (!(seconds > 0)) return {};
    return PlaylistList::Length(seconds);
}

} // namespace

// Makes the stop source and timeout flag that one probe shares between the dialog and its worker.
// A limit of zero or less sets no timer, so such a run ends by itself or by an explicit stop.
AddDownloadDialog::RunPtr AddDownloadDialog::NewRun(std::chrono::milliseconds limit)
{
    auto run = std::make_shared<ProbeRun>();
    if (limit.count() > 0) {
        // The timer holds the run weakly: a run that finishes early is freed at once, and the late
        // tick then finds nothing to stop. With the dialog as context object, the tick is also
        // dropped when the dialog is destroyed.
        std::weak_ptr<ProbeRun> weak = run;
        QTimer::singleShot(limit, this, [weak] {
            if (auto r = weak.lock()) {
                // The flag goes up before the stop because stop callbacks run inside request_stop,
                // and whoever reacts to the stop must already be able to tell a timeout from a
                // cancel.
                r->TimedOut = true;
                r->Source.request_stop();
            }
        });
    }
    return run;
}

// Asks the current run to stop and lets go of it without waiting. The coroutine behind it still
// resumes later and has to check that its run is current before it touches the dialog.
void AddDownloadDialog::EndProbe()
{
    if (!m_probe) return;
    m_probe->Source.request_stop();
    m_probe.reset();
}

void AddDownloadDialog::StartProbe()
{
    // The scan happens now, so a tick still pending must not start a second one for the same text.
    ProbeTimer.stop();
    UiErrors::Spawn(ProbeAsync());
}

QString AddDownloadDialog::FailureText(const RunPtr& run, const std::exception_ptr& error) const
{
    // A timeout reaches the worker as a stop request, so the error it brings back says nothing of
    // the server. The flag is therefore asked before the error; a null run goes straight to the
    // error's wording.
    if (run && run->TimedOut) return L::T("The server timed out.");
    return DownloadManager::ErrorText(error);
}

void AddDownloadDialog::SetModes(const std::function<void()>& change)
{
    // A run's own changes to the two boxes start no further run.
    const bool was = m_changingModes;
    m_changingModes = true;
    change();
    // Puts back the earlier value, not false, so a nested call leaves the guard up until the
    // outermost one returns.
    m_changingModes = was;
}

// What is typed in the box wins over the referrer that came with the link. Control characters are
// removed before trimming, so a box holding nothing else counts as empty; with neither source the
// result is an empty string.
QString AddDownloadDialog::CurrentReferrer(const LinkRequest& request) const
{
    const QString box = ToolDialogParts::WithoutControls(ReferrerBox->text()).trimmed();
    return box.isEmpty() ? request.Referrer.value_or(QString()) : box;
}

bool AddDownloadDialog::ReadsAsPlaylist(const QString& link) const
{
    // A hidden box counts as unticked; a plain list page is always read as a list.
    return MediaTools::IsPlaylistPage(link) || (!PlaylistBox->isHidden() && PlaylistBox->isChecked());
}

void AddDownloadDialog::CancelMagnetProbe()
{
    if (!m_magnet) return;
    // The members are cleared before the stop is requested, as its callbacks run in place.
    // ProbeMagnet then finds that m_magnet is no longer its run and leaves the submit button
    // alone, so the button is enabled here. The local pointer keeps the run alive until the end.
    RunPtr magnet = std::move(m_magnet);
    m_magnet.reset();
    if (m_probe == magnet) m_probe.reset();
    SetSubmitEnabled(true);
    magnet->Source.request_stop();
}

// Scans the box anew: it retires the earlier run, resets the side panels and the two mode boxes,
// then either fills the link list or probes a single link. Awaiting branches must recheck the
// dialog and their run after resuming, since another scan can start in between.
QCoro::Task<> AddDownloadDialog::ProbeAsync()
{
    if (m_closed) co_return;
    ProbeTimer.stop();
    const QStringList links = Links();

    if (LinkError) {
        CancelMagnetProbe();
        EndProbe();
        // A local torrent read has no run that could be stopped, so raising the serial is what
        // makes its result stale. LastProbedLink is cleared as well, or returning to the same link
        // after a bad pattern would be taken for a repeat.
        ++m_runSerial;
        LastProbedLink.reset();
        ShowInfo(Icons::Link, L::T("Invalid URL pattern"), *LinkError);
        for (QWidget* w : {TorrentSide, PlaylistSide, LinksSide, ReferrerRow, MediaOptions, NameRow}) w->hide();
        UpdateSide();
        co_return;
    }

    const std::optional<QString> single = links.size() == 1 ? std::optional(links.first()) : std::nullopt;
    const bool torrentLink = single && IsTorrentLink(*single);
    // A repeat of the same single link changes nothing, which keeps a running probe and an edited
    // name. The test on single itself matters: with no link or several, both optionals are empty
    // and would compare equal. In batch mode a link that is no torrent goes on, to refresh the
    // list.
    if ((!IsBatch || torrentLink) && single && LastProbedLink == single) co_return;

    CancelMagnetProbe();
    // Moving from one recorded link to another, or to several, drops the name that belonged to the
    // old one. Without a recorded link, as on the first scan, the name is left as it is.
    if (LastProbedLink && LastProbedLink != single) {
        NameEdited = false;
        ProbedName.reset();
        SetName(QString());
    }
    LastProbedLink = single;
    EndProbe();
    // Identifies this scan for ProbeLocalTorrent, which works without a ProbeRun and compares the
    // number after its read.
    const quint64 serial = ++m_runSerial;

    // Two or more links use the list, and so does batch mode with one link or none. The exception
    // is a single torrent link in batch mode: it takes the single-link path so that its own files
    // can be shown.
    const bool linksSide = links.size() >= 2 || (IsBatch && !torrentLink);
    SetSideField(LinksSide, linksSide);
    ShowTorrent(std::nullopt, std::nullopt);
    ResetPlaylist();

    // Video-page mode, over all links.
    SetModes([&] {
        // Starts false for an empty box, because the loop below would have no link with which to
        // disprove it.
        bool allPlain = !links.isEmpty();
        bool anyMedia = false, anyVideoOrAudio = false;
        for (const QString& l : links) {
            const LinkRequest r = RequestFor(l);
            const QString name = r.FileName.value_or(QString());
            // A link is plain when its own extension or that of its request's file name is a
            // non-media one, or when it is a torrent. One link that is none of these clears the
            // flag for the whole set.
            if (!(MediaTools::HasNonMediaExtension(l) || MediaTools::HasNonMediaExtension(name) ||
                  DownloadManager::IsTorrentSource(l)))
                allPlain = false;
            if (MediaTools::IsMediaUrl(l) || r.Media) anyMedia = true;
            if (MediaTools::IsVideoOrAudio(l, name, r.Media)) anyVideoOrAudio = true;
        }
        bool showBox = false;
        // The order of the cases decides. All plain turns both boxes off, even if a request is
        // marked as media. A known media link ticks video mode whatever the setting says. The rest
        // need both a video or audio link and Settings.UseYtDlp.
        if (allPlain) {
            VideoPageMode->setChecked(false);
            PlaylistBox->setChecked(false);
        } else if (anyMedia) {
            VideoPageMode->setChecked(true);
            showBox = single && MediaTools::IsPlaylistUrl(*single);
        } else {
            VideoPageMode->setChecked(anyVideoOrAudio && Settings.UseYtDlp);
            showBox = single && MediaTools::IsPlaylistUrl(*single) && VideoPageMode->isChecked();
        }
        // The box is ticked when it is shown for a new link; an untick holds until the link changes.
        if (showBox && m_playlistBoxLink != single) PlaylistBox->setChecked(true);
        // Remembers the link the box was shown for, so a rescan of that link respects an untick.
        // Hiding the box forgets it, and the next showing ticks it again.
        m_playlistBoxLink = showBox ? single : std::nullopt;
        PlaylistBox->setVisible(showBox);
    });

    bool anyMediaLink = false, allTorrent = !links.isEmpty();
    for (const QString& l : links) {
        if (!anyMediaLink && IsMedia(l)) anyMediaLink = true;
        if (allTorrent && !IsTorrentLink(l)) allTorrent = false;
    }
    MediaOptions->setVisible(anyMediaLink);
    NameRow->hide();
    // The referrer row goes away when the links are all torrents; one other link, or an empty box,
    // keeps it visible.
    ReferrerRow->setVisible(links.isEmpty() || !allTorrent);

    if (links.isEmpty()) {
        Links_->SetLinks({}, {});
        ShowInfo(Icons::List, {}, L::T("Paste links or import a TXT file, then tick the files you want to download."));
        UpdateSide();
        co_return;
    }

    // List mode returns before a run is made: the links are listed from what their requests
    // already hold, without asking a server about them.
    if (linksSide) {
        QString text = L::T("Tick the ones to download; filter by type or name on the right.");
        for (const QString& l : links)
            if (MediaTools::IsPlaylistPage(l)) {
                text += u'\n' + L::T("Playlists are expanded into their videos (all of them).");
                break;
            }
        ShowInfo(Icons::List, L::Plural(links.size(), "{0} link", "{0} links", L::Number(links.size())), text);
        SetName(QString());
        Links_->SetLinks(links, [this](const QString& l) { return RequestFor(l).Title; });
        UpdateNameRowVisibility();
        UpdateSide();
        co_return;
    }

    // From here on the normalised link is the one used to look up and probe, while LastProbedLink
    // keeps the link as it was typed, so the repeat test compares like with like.
    const QString link = MediaTools::NormalizeMediaUrl(*single);
    const LinkRequest request = RequestFor(link);
    ProbedName = request.FileName;
    UpdateNameRowVisibility();
    UpdateSide();

    if (StartsWithMagnet(link)) {
        co_await ProbeMagnet(link);
        co_return;
    }
    // Must come before the URL check: a path such as C:\a.torrent parses with the scheme "c" and
    // would be reported as an invalid link.
    if (QFileInfo::exists(link)) {
        co_await ProbeLocalTorrent(link, serial);
        co_return;
    }
    const QUrl uri(link, QUrl::StrictMode);
    const QString scheme = uri.scheme().toLower();
    if (!uri.isValid() || uri.isRelative() || (scheme != u"http" && scheme != u"https") || uri.host().isEmpty()) {
        ShowInfo(Icons::Link, {}, L::T("Invalid link."));
        co_return;
    }
    const QString referrer = CurrentReferrer(request);
    const RunPtr run = NewRun(Timeouts().Probe);
    // The run becomes current before a branch starts, because each of them compares its run with
    // the dialog's after its await. Torrent links are tested first, and a media link counts as a
    // page only when it does not read as a playlist.
    m_probe = run;
    if (IsTorrentLink(link)) co_await ProbeTorrentLink(link, request, referrer, run);
    else if (IsMedia(link) && ReadsAsPlaylist(link)) co_await ProbePlaylist(link, request, referrer, run);
    else if (IsMedia(link)) co_await ProbeVideoPage(link, request, referrer, run);
    else co_await ProbeFile(link, request, referrer, run);
}

QCoro::Task<> AddDownloadDialog::ProbeMagnet(QString link)
{
    QPointer<AddDownloadDialog> self(this);
    const std::optional<MagnetInfo> magnet = TorrentFront::ReadMagnet(link);
    if (!magnet) {
        ShowInfo(Icons::Magnet, {}, L::T("Invalid magnet link."));
        co_return;
    }
    // A magnet without a display name is shown by its key in lower case.
    const QString title = magnet->Name.isEmpty() ? magnet->Key.toLower() : magnet->Name;
    QString text = L::T("Reading the torrent file list...");
    if (magnet->Size) text = L::F("Size: {0}", Format::Size(*magnet->Size)) + QStringLiteral("  ·  ") + text;
    ShowInfo(Icons::Magnet, title, text);

    // Two runs keep two kinds of stop apart. The first has no time limit and is stopped by a
    // cancel; the second carries the timer and feeds the fetch. A timeout therefore leaves the
    // first one unstopped, and the code below can choose between silence and a message.
    const RunPtr run = NewRun(std::chrono::milliseconds(0));
    const RunPtr limited = NewRun(Timeouts().Magnet);
    m_probe = run;
    m_magnet = run;
    SetSubmitEnabled(false);
    std::optional<QByteArray> bytes;
    std::exception_ptr failure;
    {
        // Passes a cancel on to the limited run, but not the other way round. If the stop was
        // already requested, the callback runs right here. The block ends the link before the
        // outcome is judged.
        std::stop_callback linked(run->Source.get_token(), [limited] { limited->Source.request_stop(); });
        QCoro::Task<QByteArray> fetch = TorrentFront::FetchTorrentMetadataAsync(m_manager, link, limited->Source.get_token());
        try {
            bytes = co_await std::move(fetch);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self) co_return;
    // A cancelled run shows no message, as whoever cancelled it has taken over the panel.
    // Otherwise a missing result is either the time limit, with advice to scan again, or a failure
    // with its own text.
    const bool cancelled = run->Source.stop_requested();
    if (IsCurrent(run)) {
        if (bytes) ShowTorrent(link, bytes);
        else if (!cancelled && limited->TimedOut)
            ShowInfo(Icons::Magnet, title,
                     L::T("The file list did not arrive. Scan again or open the .torrent file to choose files."));
        else if (!cancelled)
            ShowInfo(Icons::Magnet, title,
                     L::F("Could not read the torrent: {0}", DownloadManager::ErrorText(failure)));
    }
    // Each member is released just if it still holds this run. After CancelMagnetProbe it may be
    // empty or belong to a newer scan, and enabling the submit button then would undo what that
    // scan set.
    if (m_probe == run) m_probe.reset();
    if (m_magnet == run) {
        m_magnet.reset();
        SetSubmitEnabled(true);
    }
}

QCoro::Task<> AddDownloadDialog::ProbeLocalTorrent(QString link, quint64 serial)
{
    QPointer<AddDownloadDialog> self(this);
    const auto bytes = std::make_shared<std::optional<QByteArray>>();
    // Made apart from the await: g++ 12 destroys a temporary inside a co_await twice.
    QCoro::Task<OffThreadOutcome> job = OffUi(bytes, [link] { return ReadTorrentFile(link); });
    const std::exception_ptr failure = (co_await std::move(job)).Failure;
    // There is no run to compare here, so a closed dialog or a serial that has moved on marks the
    // bytes as stale. The pointer is tested first because the other two are members of the dialog.
    if (!self || m_closed || serial != m_runSerial) co_return;
    if (failure)
        ShowInfo(Icons::Magnet, L::F("Torrent file: {0}", QFileInfo(link).fileName()),
                 L::F("Could not read the torrent: {0}", OwnMessage(failure)));
    else
        ShowTorrent(link, **bytes);
}

QCoro::Task<> AddDownloadDialog::ProbeTorrentLink(QString link, LinkRequest request, QString referrer, RunPtr run)
{
    QPointer<AddDownloadDialog> self(this);
    ShowInfo(Icons::Magnet, {}, L::T(".torrent file on the web: it will be fetched and added as a torrent."));
    QByteArray bytes;
    std::exception_ptr failure;
    // The fetch gets the link's own cookies and user agent, since the server may hand the file out
    // just to the session the link came from.
    QCoro::Task<QByteArray> fetch = TorrentFront::FetchTorrentFileAsync(
        m_manager, QUrl(link), referrer, request.Cookies.value_or(QString()),
        request.UserAgent.value_or(QString()), run->Source.get_token());
    try {
        bytes = co_await std::move(fetch);
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer scan owns the panel and m_probe once this run is no longer current, so the result is
    // dropped without touching either.
    if (!self || !IsCurrent(run)) co_return;
    m_probe.reset();
    if (failure) ShowInfo(Icons::Magnet, {}, L::F("Could not read the torrent: {0}", FailureText(run, failure)));
    else ShowTorrent(link, bytes);
}

QCoro::Task<> AddDownloadDialog::ProbeFile(QString link, LinkRequest request, QString referrer, RunPtr run)
{
    QPointer<AddDownloadDialog> self(this);
    const QString requestName = request.FileName.value_or(QString());
    ShowInfo(Icons::KindFile, requestName, L::T("Getting file info..."));
    const WebRequest web(link, referrer, request.Cookies.value_or(QString()), request.UserAgent.value_or(QString()));
    const std::stop_token token = run->Source.get_token();
    const auto out = std::make_shared<std::optional<ProbeResult>>();
    // Made apart from the await: g++ 12 destroys a temporary inside a co_await twice.
    QCoro::Task<OffThreadOutcome> job =
        OffUi(out, [probe = m_manager.LinkProber(), web, token] { return probe(web, token); });
    const std::exception_ptr failure = (co_await std::move(job)).Failure;
    if (!self || !IsCurrent(run)) co_return;
    m_probe.reset();
    if (failure) {
        ShowInfo(Icons::KindFile, requestName, L::F("Could not get the file info: {0}", FailureText(run, failure)));
        co_return;
    }
    const ProbeResult& probe = **out;
    // A blank name from the server falls back to the one the request carried, which may itself be
    // empty.
    const QString name = probe.FileName.trimmed().isEmpty() ? requestName : probe.FileName;
    ProbedName = name;
    // The download starts with what the probe found.
    LinkRequest updated = RequestFor(link);
    updated.TotalSize = probe.TotalSize;
    updated.Resumable = probe.Resumable;
    // Stored under the request's own address when it has one, otherwise under the scanned link,
    // and trimmed so that stray spaces do not make a second key.
    RequestsByUrl.Set(updated.Url.value_or(link).trimmed(), updated);
    SetName(name);
    // A negative size means the server gave none; zero is a real size and is formatted as such.
    const QString size = probe.TotalSize < 0 ? L::T("unknown") : Format::Size(probe.TotalSize);
    ShowInfo(Icons::KindFile, name,
             L::F("Size: {0}", size) + QStringLiteral("  ·  ") +
                 (probe.Resumable ? L::T("Multi-connection and resume supported")
                                   : L::T("The server does NOT support multi-connection / resume")));
}

QCoro::Task<> AddDownloadDialog::ProbeVideoPage(QString link, LinkRequest request, QString referrer, RunPtr run)
{
    QPointer<AddDownloadDialog> self(this);
    const QString title = request.Title.value_or(QString());
    if (!QFileInfo::exists(MediaTools::YtDlpPath())) {
        // The tools are being fetched in the background.
        ShowInfo(Icons::Video, title, L::T("Video page: getting video tools..."));
        // The run is released because no worker was started that could do it later.
        m_probe.reset();
        co_return;
    }
    ShowInfo(Icons::Video, title, L::T("Reading the video page..."));
    // Settings and request fields are copied out on the UI thread, so the worker's lambda holds
    // values and reads no dialog member.
    const Text netscape = request.NetscapeCookies, userAgent = request.UserAgent;
    const Text cookiesFromBrowser = Settings.CookiesFromBrowser;
    const std::stop_token token = run->Source.get_token();
    const auto out = std::make_shared<std::optional<MediaInfo>>();
    // Made apart from the await: g++ 12 destroys a temporary inside a co_await twice.
    QCoro::Task<OffThreadOutcome> job = OffUi(out, [=] {
                                           const std::optional<QString> cookieFile =
                                               MediaTools::WriteCookieFile(NewCookieName(), netscape);
                                           // The guard removes the cookie file on return and on a
                                           // throw alike, so cookies do not stay on disk after a
                                           // failed probe. With no file written there is nothing
                                           // to remove.
                                           const auto remove = qScopeGuard([&] {
                                               if (cookieFile) QFile::remove(*cookieFile);
                                           });
                                           return MediaTools::ProbeAsync(link, cookieFile, userAgent, referrer, token,
                                                                         cookiesFromBrowser);
                                       });
    const std::exception_ptr failure = (co_await std::move(job)).Failure;
    if (!self || !IsCurrent(run)) co_return;
    m_probe.reset();
    if (failure) {
        QString message = FailureText(run, failure);
        // Kept beside the reworded message because ErrorText may replace the original words, and
        // the Facebook case below searches both texts for them.
        const QString own = OwnMessage(failure);
        // The first match wins. An unsupported address and a Twitter link without cookies get
        // advice with the original message in brackets; the Facebook case replaces the message
        // altogether.
        if (message.contains(QLatin1String("Unsupported URL"), Qt::CaseInsensitive))
            message = L::T("This video page cannot be extracted directly. Open the video in your browser and use the ZEV extension button to download.") +
                      QStringLiteral("\n(") + message + u')';
        else if (netscape.value_or(QString()).isEmpty() && MediaTools::IsTwitterUrl(link))
            message = L::T("X (Twitter) requires login. Open the video in your browser and use the ZEV extension button to download.") +
                      QStringLiteral("\n(") + message + u')';
        else if (MediaTools::IsFacebookUrl(link) && (message.contains(QLatin1String("Cannot parse data"), Qt::CaseInsensitive) ||
                                                     own.contains(QLatin1String("Cannot parse data"), Qt::CaseInsensitive)))
            message = L::T("Please open the Facebook video in your browser to view first, then download.");
        ShowInfo(Icons::Video, title, L::F("Could not read the video page: {0}", message));
        co_return;
    }
    const MediaInfo& info = **out;
    if (info.CookiesSkipped) {
        // It only worked without cookies: the download goes without them too.
        LinkRequest updated = RequestFor(link);
        updated.Cookies.reset();
        updated.NetscapeCookies.reset();
        RequestsByUrl.Set(updated.Url.value_or(link).trimmed(), updated);
    }
    QStringList parts;
    // Unknown parts are left out: without a duration and with 1080 as the first height, the line
    // reads "Video: 1080p".
    if (const QString d = DurationText(info.Duration); !d.isEmpty()) parts.append(d);
    if (!info.Heights.isEmpty()) parts.append(QString::number(info.Heights.first()) + u'p');
    ShowInfo(Icons::Video, info.Title.value_or(QString()), L::F("Video: {0}", parts.join(QStringLiteral(" · "))));
    FillQualities(info.Heights);
}

// Runs on the worker thread for both ProbePlaylist and ExpandPlaylistAsync, so it works from its
// arguments and reads no dialog member. Its callbacks are handed on from here too, which is why
// those that touch the dialog post to the UI thread first.
PlaylistInfo AddDownloadDialog::ReadPlaylist(const HttpClient& client, QString link, LinkRequest request,
                                             QString referrer, std::stop_token token, Text cookiesFromBrowser,
                                             const ToolProgress& progress, const PlaylistBatch& batch)
{
    // The tools come first, since the playlist cannot be read without them. ProbeVideoPage, by
    // contrast, gives up when they are missing. Writing the cookie file afterwards keeps it off
    // the disk during a download of the tools.
    MediaTools::EnsureAsync(client, progress, token);
    const std::optional<QString> cookieFile = MediaTools::WriteCookieFile(NewCookieName(), request.NetscapeCookies);
    const auto remove = qScopeGuard([&] {
        if (cookieFile) QFile::remove(*cookieFile);
    });
    // The caller drops the request's cookies when CookiesSkipped says so.
    return MediaTools::ProbePlaylistAsync(link, cookieFile, request.UserAgent, referrer, batch, token,
                                          cookiesFromBrowser);
}

QCoro::Task<> AddDownloadDialog::ProbePlaylist(QString link, LinkRequest request, QString referrer, RunPtr first)
{
    QPointer<AddDownloadDialog> self(this);
    const QString title = request.Title.value_or(QString());
    ShowInfo(Icons::List, title, L::T("Reading the playlist..."));
    const RunPtr run = NewRun(Timeouts().Playlist);
    // Swaps the general probe run for one with the playlist's own limit. The new run is put in
    // place before the old one is stopped, and just if the old one was still current; otherwise
    // another scan has taken over and this one ends.
    if (m_probe == first) m_probe = run;
    first->Source.request_stop();
    if (m_probe != run) co_return;

    // Called from the worker, so it does nothing but post. The dialog pointer and the run are
    // examined on the UI thread, where the dialog cannot disappear between the test and the use.
    const ToolProgress progress = [self, run, title](const QString& label, int percent) {
        PostToUiThread([self, run, title, label, percent] {
            if (self && self->IsCurrent(run))
                self->ShowInfo(Icons::List, title, L::F("Getting {0} {1}%", label, percent));
        });
    };
    const PlaylistBatch batch = [self, run, link](const Text& listTitle, QList<PlaylistEntry> entries) {
        // Mutable because the entries are moved on into the dialog; in a const lambda the move
        // would quietly become a copy.
        PostToUiThread([self, run, link, listTitle, entries = std::move(entries)]() mutable {
            if (self && self->IsCurrent(run)) self->AddPlaylistBatch(link, listTitle, std::move(entries));
        });
    };
    const HttpClient client = m_manager.Engine().Client;
    const Text cookiesFromBrowser = Settings.CookiesFromBrowser;
    const std::stop_token token = run->Source.get_token();
    const auto out = std::make_shared<std::optional<PlaylistInfo>>();
    // Made apart from the await: g++ 12 destroys a temporary inside a co_await twice.
    QCoro::Task<OffThreadOutcome> job = OffUi(out, [=] {
                                           return ReadPlaylist(client, link, request, referrer, token,
                                                               cookiesFromBrowser, progress, batch);
                                       });
    const std::exception_ptr failure = (co_await std::move(job)).Failure;
    if (!self || !IsCurrent(run)) co_return;
    // Once the run is released, batches still waiting in the event queue no longer count as
    // current. Nothing is lost, because FinishPlaylist receives the whole list and adds what is
    // missing.
    m_probe.reset();
    if (!failure) {
        const PlaylistInfo& info = **out;
        if (info.CookiesSkipped) {
            LinkRequest updated = RequestFor(link);
            updated.Cookies.reset();
            updated.NetscapeCookies.reset();
            RequestsByUrl.Set(updated.Url.value_or(link).trimmed(), updated);
        }
        FinishPlaylist(link, info);
        co_return;
    }
    Playlist->SetLoading(false);
    // Entries that arrived before the failure stay usable: the list is kept and the reason is
    // noted as Incomplete. The plain error text below is for a read that brought nothing.
    if (PlaylistLink == link && !Playlist->Entries().isEmpty()) {
        if (ShownPlaylist) ShownPlaylist->Incomplete = FailureText(run, failure);
        ShowPlaylistInfo(link, true);
        co_return;
    }
    QString text = L::F("Could not read the playlist: {0}", FailureText(run, failure));
    if (!MediaTools::IsPlaylistPage(link)) text += u'\n' + L::T("Only the video of the link will be downloaded.");
    ShowInfo(Icons::List, title, text);
}

void AddDownloadDialog::ResetPlaylist()
{
    // PlaylistLink and ShownPlaylist are set and cleared together; code that finds the link set
    // relies on being able to dereference the other. An empty link also makes the next batch set
    // the panel up afresh.
    PlaylistLink.reset();
    ShownPlaylist.reset();
    SetSideField(PlaylistSide, false);
    Playlist->SetLoading(false);
    Playlist->Clear();
    UpdateSide();
}

// Adds a batch to the list, from the running read or, at the end, from FinishPlaylist with the
// complete result. The first batch for a link replaces the old playlist and opens the panel.
void AddDownloadDialog::AddPlaylistBatch(const QString& link, const Text& title, QList<PlaylistEntry> entries)
{
    if (PlaylistLink != link) {
        ResetPlaylist();
        PlaylistLink = link;
        ShownPlaylist = PlaylistInfo{};
        Playlist->SetLoading(true);
        SetSideField(PlaylistSide, true);
        UpdateSide();
    }
    // The first title that is not blank stays; later batches cannot change it.
    if (IsBlank(ShownPlaylist->Title) && !IsBlank(title)) ShownPlaylist->Title = title;
    const std::optional<QString> opened = MediaTools::PlaylistVideoId(link);
    const qsizetype shown = Playlist->Entries().size();
    QList<PlaylistEntry> fresh;
    bool openedTicked = false;
    for (PlaylistEntry& e : entries) {
        // Relies on indexes that count from 1 without gaps, so the number of rows shown is also
        // the last index held. With 50 rows shown and a full list of 120 passed in, entries 1 to
        // 50 are skipped and 51 to 120 are added.
        if (e.Index <= shown) continue;
        if (opened) {
            // When the link names a video, that one alone is ticked, and not if it is unavailable.
            // Otherwise the entries keep the ticks they came with.
            e.Selected = e.Id == *opened && !e.Unavailable;
            openedTicked |= e.Selected;
        }
        fresh.append(std::move(e));
    }
    Playlist->Add(fresh);
    // Scrolls for the first batch or when the opened video turns up, so that other batches do not
    // move the list under the user. The zero timer defers it until control is back in the event
    // loop, after the new rows have been added.
    if (shown == 0 || openedTicked) {
        QPointer<PlaylistList> list(Playlist);
        QTimer::singleShot(0, Playlist, [list] {
            if (list) list->ScrollToFirstSelected();
        });
    }
    ShowPlaylistInfo(link, false);
}

void AddDownloadDialog::FinishPlaylist(const QString& link, const PlaylistInfo& info)
{
    if (info.Entries.isEmpty()) {
        ResetPlaylist();
        ShowInfo(Icons::List, info.Title.value_or(QString()), L::T("The playlist is empty or cannot be read."));
        return;
    }
    // Passes the complete list; rows already shown by earlier batches are skipped there. The call
    // also guarantees that ShownPlaylist is set for the next line.
    AddPlaylistBatch(link, info.Title, info.Entries);
    ShownPlaylist->Incomplete = info.Incomplete;
    Playlist->SetLoading(false);
    const std::optional<QString> opened = MediaTools::PlaylistVideoId(link);
    if (opened) {
        bool present = false;
        for (const PlaylistEntry& e : Playlist->Entries())
            if (e.Id == *opened) present = true;
        if (!present) {
            // AddPlaylistBatch unticked every row while waiting for the opened video. If that
            // video is not in the list nothing would be ticked, so all available ones are. The
            // rows are changed in place, hence the Refresh.
            for (PlaylistEntry& e : Playlist->Entries()) e.Selected = !e.Unavailable;
            Playlist->Refresh();
        }
    }
    ShowPlaylistInfo(link, true);
}

void AddDownloadDialog::ShowPlaylistInfo(const QString& link, bool done)
{
    const QString title = ShownPlaylist && !IsBlank(ShownPlaylist->Title) ? *ShownPlaylist->Title : L::T("Playlist");
    const QList<PlaylistEntry>& entries = Playlist->Entries();
    double total = 0;
    int ticked = 0;
    for (const PlaylistEntry& e : entries) {
        total += e.Duration;
        ticked += e.Selected ? 1 : 0;
    }
    QString text = L::Plural(entries.size(), "Playlist: {0} video", "Playlist: {0} videos", L::Number(entries.size()));
    // Entries with a duration of zero add nothing, so the sum covers the known lengths; a total of
    // zero is left out altogether.
    if (total > 0) text += QStringLiteral(" · ") + PlaylistList::Length(total);
    if (!done) text += QStringLiteral("  ·  ") + L::T("still reading...");
    if (done && ShownPlaylist && ShownPlaylist->Incomplete)
        text += u'\n' + L::F("Only part of the list could be read: {0}", *ShownPlaylist->Incomplete);
    if (MediaTools::PlaylistVideoId(link) && ticked == 1)
        text += u'\n' + L::T("Only the opened video is checked: tick more, or \"Select all\".");
    ShowInfo(Icons::List, title, text);
}

QList<LinkRequest> AddDownloadDialog::VideoRequests(const LinkRequest& source, const QList<PlaylistEntry>& entries,
                                                    const QString& referrer)
{
    QList<LinkRequest> out;
    out.reserve(entries.size());
    for (const PlaylistEntry& e : entries) {
        LinkRequest r;
        r.Url = e.Url;
        r.Title = e.Title;
        r.Media = true;
        r.UseYtDlp = true;
        // A referrer typed by the user applies to every video; otherwise each inherits the one of
        // the playlist's request. Cookies and user agent are copied as well, so the videos are
        // fetched under the same session as the list.
        r.Referrer = referrer.isEmpty() ? source.Referrer : Text(referrer);
        r.Cookies = source.Cookies;
        r.NetscapeCookies = source.NetscapeCookies;
        r.UserAgent = source.UserAgent;
        out.append(std::move(r));
    }
    return out;
}

// Reads a playlist whole and appends a request for each available video to output. True means
// output was extended; false means the dialog is gone or the failure has been shown, with output
// untouched. The caller must keep output alive until the task ends.
QCoro::Task<bool> AddDownloadDialog::ExpandPlaylistAsync(QString link, LinkRequest request, QString referrer,
                                                         QList<LinkRequest>* output)
{
    QPointer<AddDownloadDialog> self(this);
    // Retires both kinds of earlier work: the stop ends a run, and the new serial outdates a local
    // torrent read.
    EndProbe();
    ++m_runSerial;
    const RunPtr run = NewRun(Timeouts().Playlist);
    m_probe = run;
    SetSubmitEnabled(false);
    const QString title = IsBlank(request.Title) ? link : *request.Title;
    ShowInfo(Icons::List, title, L::T("Reading the playlist..."));
    const ToolProgress progress = [self, title](const QString& label, int percent) {
        PostToUiThread([self, title, label, percent] {
            if (self) self->ShowInfo(Icons::List, title, L::F("Getting {0} {1}%", label, percent));
        });
    };
    const HttpClient client = m_manager.Engine().Client;
    const Text cookiesFromBrowser = Settings.CookiesFromBrowser;
    const std::stop_token token = run->Source.get_token();
    const QString ref = referrer.isEmpty() ? request.Referrer.value_or(QString()) : referrer;
    const auto out = std::make_shared<std::optional<PlaylistInfo>>();
    // Made apart from the await: g++ 12 destroys a temporary inside a co_await twice.
    QCoro::Task<OffThreadOutcome> job = OffUi(out, [=] {
                                     // No batch callback is given, as the rows are not shown here
                                     // and the entries are taken from the final result.
                                     return ReadPlaylist(client, link, request, ref, token, cookiesFromBrowser,
                                                         progress, {});
                                 });
    std::exception_ptr failure = (co_await std::move(job)).Failure;
    if (!self) co_return false;
    if (!failure) {
        const PlaylistInfo& info = **out;
        QList<PlaylistEntry> kept;
        for (const PlaylistEntry& e : info.Entries)
            if (!e.Unavailable) kept.append(e);
        if (kept.isEmpty()) {
            // A list without one available video is turned into a failure, so it takes the same
            // path to the message as a failed read.
            failure = std::make_exception_ptr(InvalidOperationError(L::T("The playlist is empty or cannot be read.")));
        } else {
            LinkRequest source = request;
            if (info.CookiesSkipped) {
                source.Cookies.reset();
                source.NetscapeCookies.reset();
            }
            output->append(VideoRequests(source, kept, referrer));
        }
    }
    if (m_probe == run) m_probe.reset();
    if (!failure) {
        SetSubmitEnabled(true);
        co_return true;
    }
    // Forgetting the link lets the next scan probe it again instead of treating it as a repeat.
    LastProbedLink.reset();
    const QString message = L::F("Could not read the playlist: {0}", FailureText(run, failure));
    ShowInfo(Icons::List, title, message);
    const QString text = message + QString::fromLatin1("\n\n") + link;
    // The submit button stays off while the message is open. The dialog may be destroyed during
    // this wait, so the pointer is tested again before the button is touched.
    co_await ShowMessage(text);
    if (self) SetSubmitEnabled(true);
    co_return false;
}

// ---- Imports ----

QCoro::Task<> AddDownloadDialog::ImportTextAsync(QString text)
{
    QPointer<AddDownloadDialog> self(this);
    const QStringList found = LinkImport::Parse(text);
    if (found.isEmpty()) {
        ShowInfo(Icons::List, {}, L::T("No valid download links found."));
        co_return;
    }
    // The box's present text is parsed together with the new links and then replaced by the
    // result, one link per line. Text in the box that Parse does not return is therefore gone
    // afterwards.
    const QStringList merged = LinkImport::Parse(LinkBox->toPlainText() + u'\n' + found.join(u'\n'));
    LinkBox->setPlainText(merged.join(u'\n'));
    ProbeTimer.stop();
    co_await ProbeAsync();
}

QCoro::Task<> AddDownloadDialog::ImportClipboardAsync()
{
    QPointer<AddDownloadDialog> self(this);
    QString text;
    // Without a clipboard, or with no text on it, the import goes on with an empty string and ends
    // in the message that no links were found.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) text = clipboard->text();
    std::exception_ptr failure;
    try {
        co_await ImportTextAsync(text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure) ShowInfo(Icons::List, {}, OwnMessage(failure));
}

QCoro::Task<> AddDownloadDialog::ImportTextFilesAsync()
{
    QPointer<AddDownloadDialog> self(this);
    std::exception_ptr failure;
    try {
        const QStringList paths = co_await PickTextFiles();
        if (!self || m_closed || paths.isEmpty()) co_return;
        const auto joined = std::make_shared<std::optional<QString>>();
        // The files are joined before any text reaches the box, so one that cannot be opened or is
        // too large fails the whole import and leaves the box as it was.
        QCoro::Task<OffThreadOutcome> job = OffUi(joined, [paths] {
            QStringList texts;
            for (const QString& path : paths) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly)) throw IoError(path + QStringLiteral(": ") + file.errorString());
                if (file.size() > MaxTextFileBytes)
                    throw IoError(L::F("{0} is larger than 16 MiB; split it into smaller files.",
                                       QFileInfo(path).fileName()));
                // The size is tested again on the bytes read, since a file can grow after the
                // first check or report no true size. The extra byte is what reveals the excess.
                const QByteArray bytes = file.read(MaxTextFileBytes + 1);
                if (bytes.size() > MaxTextFileBytes)
                    throw IoError(L::F("{0} is larger than 16 MiB; split it into smaller files.",
                                       QFileInfo(path).fileName()));
                // A byte-order mark names the encoding; otherwise UTF-8.
                QStringDecoder decode(QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8),
                                      QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
                QString text = decode(bytes);
                // A byte-order mark left in the text would stick to the first link and spoil it.
                if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
                texts.append(text);
            }
            // The line break keeps the last link of one file from running into the first of the
            // next.
            return texts.join(u'\n');
        });
        const OffThreadOutcome read = co_await std::move(job);
        if (!self || m_closed) co_return;
        // Thrown again on the UI thread so that a failed read and a failed import meet in the one
        // handler below.
        if (read.Failure) std::rethrow_exception(read.Failure);
        co_await ImportTextAsync(**joined);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure) ShowInfo(Icons::List, {}, OwnMessage(failure));
}

QCoro::Task<> AddDownloadDialog::PickTorrentAsync()
{
    QPointer<AddDownloadDialog> self(this);
    const QStringList paths = co_await PickTorrentFiles();
    if (!self || m_closed) co_return;
    QStringList local;
    for (const QString& p : paths)
        if (!p.isEmpty()) local.append(p);
    if (local.isEmpty()) co_return;
    const QString box = LinkBox->toPlainText().trimmed();
    // The paths join the box as ordinary lines, and nothing is probed here. ProbeAsync recognises
    // a single one later because the file exists. The line break is added just when the box
    // already holds text, which avoids a blank first line.
    LinkBox->setPlainText(box + (box.isEmpty() ? QString() : QStringLiteral("\n")) + local.join(u'\n'));
}

} // namespace Tarnfetch
