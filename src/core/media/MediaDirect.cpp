// The direct path of a media run: yt-dlp reads the stream links ("-J"), the
// segmented HTTP engine fetches the streams, FFmpeg joins them.

#include "core/media/MediaDownloader.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/EngineContext.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/FileNameParts.h"
#include "core/media/MediaJson.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>
#include <sys/stat.h>

namespace Tarnfetch::Core {
namespace {

using namespace FileNameParts;

// A name from yt-dlp is used only when it is already a safe plain name.
bool IsPlainName(const QString& name)
{
    // The name is compared with its sanitized form, not swapped for it, so a name that would need
    // any repair is refused and the caller gives up on it.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && FileNames::Sanitize(name) == name;
}

// Accepts characters 33 to 126 except the separators listed below: "User-Agent" passes, while
// "User Agent", "X:Y" and an empty name fail.
bool IsToken(const QString& name)
{
    if (name.isEmpty()) return false;
    for (QChar c : name) {
        const ushort u = c.unicode();
        if (u >= 127 || u <= 32) return false;
        if (QStringLiteral("()<>@,;:\\\"/[]?={}").contains(c)) return false;
    }
    return true;
}

// Headers the engine sets itself, or that would carry what must not pass.
bool DroppedHeader(const QString& name)
{
    // Entries must be written in lower case, because the lookup lowers just the name it is given.
    static const QStringList dropped{QStringLiteral("host"),          QStringLiteral("content-length"),
                                     QStringLiteral("transfer-encoding"), QStringLiteral("connection"),
                                     QStringLiteral("range"),         QStringLiteral("if-range"),
                                     QStringLiteral("accept-encoding"), QStringLiteral("cookie")};
    return dropped.contains(name.toLower());
}

// The stream name before downloads had their own tag: a plan that differs
// only in it is the same plan, so an earlier partial stream is kept.
QString UntaggedName(const QString& name, const QString& tag)
{
    QString out = name;
    // With tag "ab", "Clip.ab.f137.mp4" becomes "Clip.f137.mp4". Matching the ".f" as well leaves
    // a tag-like piece elsewhere in the title alone.
    if (!tag.isEmpty()) out.replace(u'.' + tag + QStringLiteral(".f"), QStringLiteral(".f"));
    return out;
}

// Gives -1 for a missing file and for anything but a regular file. lstat does not follow a
// symbolic link, so a link to a file of the right size cannot pass for a finished stream in
// FetchStreamAsync.
qint64 FileLength(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

} // namespace

// Tells whether an error may mean a stale stream link, which RunDirectAsync answers by reading new
// links. An error without a status, such as a lost connection, gives false and is passed on there.
bool MediaDownloader::IsLinkError(const HttpRequestError& error)
{
    const auto s = error.Status();
    return s && (*s == 401 || *s == 403 || *s == 404 || *s == 410);
}

// Takes the first usable "expire=" query value as Unix seconds. A value that is not a number, not
// positive or too large is passed over and the search goes on; nullopt leaves the plan's own limit
// in force.
std::optional<DateTime> MediaDownloader::LinkExpiry(const QString& url)
{
    const QUrl u(url);
    if (!u.isValid() || u.isRelative()) return std::nullopt;
    // Splitting the encoded query keeps an "&" written as %26 inside its value instead of starting
    // a new parameter there.
    for (const QString& part : u.query(QUrl::FullyEncoded).split(u'&')) {
        if (!part.startsWith(QLatin1String("expire="))) continue;
        bool ok = false;
        const qint64 seconds = part.mid(7).toLongLong(&ok);
        // The upper bound keeps the multiplication and addition below within MaxTicks, so a huge
        // number cannot overflow.
        if (ok && seconds > 0 && seconds < (MaxTicks - UnixEpochTicks) / TicksPerSecond)
            return DateTime{UnixEpochTicks + seconds * TicksPerSecond, DateTimeKind::Utc};
    }
    return std::nullopt;
}

// Reduces cookie text with attributes to what a Cookie request header holds: "a=1; Domain=.x.org;
// Secure; b=2" becomes "a=1; b=2". Gives nullopt when no name=value pair is left.
std::optional<QString> MediaDownloader::CookieHeader(const QString& text)
{
    if (text.trimmed().isEmpty()) return std::nullopt;
    static const QStringList attributes{QStringLiteral("path"),    QStringLiteral("domain"),  QStringLiteral("secure"),
                                        QStringLiteral("expires"), QStringLiteral("comment"), QStringLiteral("max-age"),
                                        QStringLiteral("version"), QStringLiteral("httponly"), QStringLiteral("samesite")};
    QStringList kept;
    for (const QString& raw : text.split(u';')) {
        const QString piece = raw.trimmed();
        const qsizetype eq = piece.indexOf(u'=');
        // A flag such as "Secure" has no "=", so the whole piece serves as its name. What is
        // neither an attribute nor a pair with a name falls out at the eq test below.
        const QString name = eq >= 1 ? piece.left(eq) : piece;
        if (attributes.contains(name.toLower())) continue;
        if (eq < 1) continue;
        kept.append(piece);
    }
    if (kept.isEmpty()) return std::nullopt;
    return kept.join(QStringLiteral("; "));
}

// Turns the page's JSON into a plan, or gives nullopt when the direct path cannot serve it. m_page
// is set either way. Stream sizes stay -1 here, and ExecuteReadLinksAsync fills them in by
// probing.
std::optional<MediaDownloader::DirectPlan> MediaDownloader::PlanFromJson(const QByteArray& json)
{
    // Every name comes from the page's stem, not from yt-dlp's template.
    m_page = NamesFromJson(json);
    // The parser owns the tree that root and the format elements point into, so it must outlive
    // them.
    simdjson::dom::parser parser;
    const MediaJson::Element root = MediaJson::Parse(parser, json);
    const DownloadRecord r = Snapshot();
    DirectPlan plan;
    // One hour is the ceiling; the loop lowers it to the earliest expiry found in a link. Links
    // good for 20 minutes and 5 hours give a plan good for 20 minutes.
    plan.ExpiresUtc = DateTime{UtcNow().Ticks + 3600 * TicksPerSecond, DateTimeKind::Utc};
    plan.MediaId = m_page->MediaId;
    const QString& extension = m_page->Extension;
    if (plan.MediaId.isEmpty() || !IsPlainName(extension) || extension.contains(u'.')) return std::nullopt;

    plan.OutputName = OutputName(m_page->Stem + u'.' + extension);
    if (!IsPlainName(plan.OutputName)) return std::nullopt;
    // The streams take the page's stem even under a custom name: it is short
    // enough for their endings.
    const QString tag = WorkTag(r);
    // The tag sits between stem and format: "Clip", tag "ab", format 137 and "mp4" give
    // "Clip.ab.f137.mp4". UntaggedName depends on this order.
    const QString stem = m_page->Stem + (tag.isEmpty() ? QString() : u'.' + tag);

    const QList<MediaJson::Element> formats = MediaJson::RequestedFormats(root);
    // JoinArgs maps at most one video and one audio input, so a third stream would be lost from
    // the result.
    if (formats.isEmpty() || formats.size() > 2) return std::nullopt;

    for (const MediaJson::Element& f : formats) {
        const auto protocol = MediaJson::String(f, "protocol");
        const auto url = MediaJson::String(f, "url");
        const auto ext = MediaJson::String(f, "ext");
        const auto formatId = MediaJson::String(f, "format_id");
        // A missing protocol differs from both strings and is refused too, as are playlist
        // protocols such as "m3u8_native", whose link is not the media file itself.
        if (protocol != QStringLiteral("https") && protocol != QStringLiteral("http")) return std::nullopt;
        if (!url || !ext || !formatId || !IsPlainName(*ext) || ext->contains(u'.') || !IsPlainName(*formatId))
            return std::nullopt;
        MediaStream s;
        s.Size = -1;
        s.FormatId = *formatId;
        s.Url = *url;
        const auto vcodec = MediaJson::String(f, "vcodec");
        const auto acodec = MediaJson::String(f, "acodec");
        // The video codec is tested first, so a format with neither codec counts as audio. Codecs
        // that are not given at all make it "av".
        s.Kind = vcodec == QStringLiteral("none") ? QStringLiteral("audio")
            : acodec == QStringLiteral("none")    ? QStringLiteral("video")
                                                  : QStringLiteral("av");
        s.FileName = FileNames::Sanitize(stem + QStringLiteral(".f") + *formatId + u'.' + *ext);
        if (const auto c = MediaJson::String(f, "cookies")) s.Cookies = CookieHeader(*c);
        OrderedMap<QString> headers;
        simdjson::dom::object h;
        if (const auto hh = MediaJson::Member(f, "http_headers"); hh && !hh->get_object().get(h)) {
            for (const auto field : h) {
                std::string_view value;
                if (field.value.get_string().get(value)) continue;
                const QString key = QString::fromUtf8(field.key.data(), qsizetype(field.key.size()));
                // Only real header names, none that the engine sets or that
                // could carry the page's cookies to the stream host.
                if (!IsToken(key) || DroppedHeader(key)) continue;
                const QString v = QString::fromUtf8(value.data(), qsizetype(value.size()));
                // A line break in a value would end the header early and turn the rest into
                // another header line.
                if (v.contains(u'\r') || v.contains(u'\n') || v.contains(QChar(0))) continue;
                // Keys compare without letter case: a later equal key replaces.
                QString existing;
                for (const auto& e : headers)
                    if (e.first.compare(key, Qt::CaseInsensitive) == 0) existing = e.first;
                // Without the removal, "Referer" followed by "referer" would leave two entries,
                // since Set is given the new spelling.
                if (!existing.isEmpty()) headers.Remove(existing);
                headers.Set(key, v);
            }
        }
        s.Headers = headers;
        s.ChunkSize = 0;
        if (const auto opts = MediaJson::Member(f, "downloader_options"); opts && MediaJson::IsObject(*opts)) {
            if (const auto c = MediaJson::Whole(*opts, "http_chunk_size", INT64_MIN, INT64_MAX)) s.ChunkSize = *c < 1 ? 0 : *c;
        }
        // An audio choice keeps no picture: a stream that may hold one
        // goes to yt-dlp, which takes the sound out of it.
        if (r.MediaQuality == QStringLiteral("m4a")
            && (ext->compare(QLatin1String("m4a"), Qt::CaseInsensitive) != 0 || s.Kind != QStringLiteral("audio")))
            return std::nullopt;
        if (const auto expiry = LinkExpiry(*url); expiry && expiry->Ticks < plan.ExpiresUtc.Ticks) plan.ExpiresUtc = *expiry;
        plan.Streams.append(s);
    }
    return plan;
}

// Reads the page, plans the streams and probes each link with the cookies and headers the download
// will use. A single stream of unknown size drops the whole plan, because segments, progress and
// the total are all computed from the sizes.
std::optional<MediaDownloader::DirectPlan> MediaDownloader::ExecuteReadLinksAsync()
{
    {
        std::lock_guard guard(Item.Lock);
        Item.StreamKind.reset();
    }
    QByteArray out = ReadPageJson();
    auto plan = PlanFromJson(out);
    out.clear();
    if (!plan) return std::nullopt;
    for (MediaStream& s : plan->Streams) {
        WebRequest request;
        request.Url = *s.Url;
        request.Cookies = s.Cookies.value_or(QString());
        request.Headers = s.Headers.value_or(OrderedMap<QString>());
        const ProbeResult probe = HttpDownloader::ProbeAsync(Engine.Client, request, Token, Engine.Timeouts().Read);
        if (probe.TotalSize < 1) return std::nullopt;
        s.Size = probe.TotalSize;
        s.Resumable = probe.Resumable;
    }
    return plan;
}

std::optional<MediaDownloader::DirectPlan> MediaDownloader::ReadLinksAsync()
{
    std::optional<DirectPlan> plan;
    // The plan is assigned inside the callback, so if the read is repeated the last result counts.
    WithCookieRetry([this, &plan] { plan = ExecuteReadLinksAsync(); });
    return plan;
}

// Brings a new plan into the record. When count, formats, sizes and names agree, just the link
// data is renewed, so Segments, Finished and the stored file names survive and the download goes
// on where it stopped. Otherwise the list is replaced and the old files are deleted.
void MediaDownloader::Adopt(const DirectPlan& plan)
{
    std::optional<QList<MediaStream>> old;
    bool fresh = false;
    {
        std::lock_guard guard(Item.Lock);
        DownloadRecord& r = Item.Record;
        const QString tag = WorkTag(r);
        bool same = r.MediaStreams && r.MediaStreams->size() == plan.Streams.size();
        for (qsizetype i = 0; same && i < plan.Streams.size(); ++i) {
            const MediaStream& a = r.MediaStreams->at(i);
            const MediaStream& b = plan.Streams[i];
            const QString planned = b.FileName.value_or(QString());
            // A different size means different content, so bytes already fetched could not be
            // continued.
            same = a.FormatId == b.FormatId && a.Size == b.Size
                && (a.FileName == planned || a.FileName == UntaggedName(planned, tag));
        }
        if (same) {
            for (qsizetype i = 0; i < plan.Streams.size(); ++i) {
                MediaStream& a = (*r.MediaStreams)[i];
                const MediaStream& b = plan.Streams[i];
                a.Url = b.Url;
                a.Headers = b.Headers;
                a.Cookies = b.Cookies;
                a.ChunkSize = b.ChunkSize;
                a.Resumable = b.Resumable;
            }
        } else {
            old = std::move(r.MediaStreams);
            r.MediaStreams = plan.Streams;
            fresh = true;
        }
        r.MediaId = plan.MediaId;
        r.MediaOutput = plan.OutputName;
        r.FileName = plan.OutputName;
        r.MediaLinksExpireUtc = plan.ExpiresUtc;
        qint64 total = 0;
        for (const MediaStream& s : *r.MediaStreams) total += s.Size;
        r.TotalSize = total;
        // Progress restarts from what the record counts as fetched: 0 for a new list, the earlier
        // amount for a kept one.
        Item.Downloaded.exchange(BytesOnDiskLocked());
    }
    // Old and new streams may share file names, for instance when just the size changed. The old
    // files must therefore go before the first fetch, which would otherwise meet a part file of
    // other content.
    if (old) DeleteStreamFiles(*old);
    // The list learns the stream files before any of them exists.
    if (fresh && SaveNamedList) SaveNamedList();
}

// Takes the download off the direct path and deletes its stream files, so all fetched bytes are
// lost. With forGood the record also notes that the direct path is not to be used; without it an
// earlier note stays as it was.
void MediaDownloader::Forget(bool forGood)
{
    std::optional<QList<MediaStream>> old;
    {
        std::lock_guard guard(Item.Lock);
        DownloadRecord& r = Item.Record;
        old = std::move(r.MediaStreams);
        // Moving from an optional leaves it holding an emptied list, so this reset is what makes
        // the record read as having no streams.
        r.MediaStreams.reset();
        r.MediaOutput.reset();
        r.MediaLinksExpireUtc.reset();
        if (forGood) r.MediaNoDirect = true;
        r.TotalSize = -1;
    }
    if (old) DeleteStreamFiles(*old);
    Item.DirectMode = false;
    {
        std::lock_guard guard(Item.Lock);
        Item.StreamKind.reset();
    }
    Item.Downloaded.exchange(0);
}

void MediaDownloader::DeleteStreamFiles(const QList<MediaStream>& streams)
{
    const QString work = WorkingFolder();
    for (const MediaStream& s : streams) {
        // The stored name is checked again before it joins the path, so ".." or a separator cannot
        // lead the removal out of the working folder.
        if (!s.FileName || !IsPlainName(*s.FileName)) continue;
        const QString path = work + u'/' + *s.FileName;
        QFile::remove(path + QStringLiteral(".zevpart"));
        QFile::remove(path);
    }
}

qint64 MediaDownloader::BytesOnDisk()
{
    std::lock_guard guard(Item.Lock);
    return BytesOnDiskLocked();
}

// The caller must hold Item.Lock. The sum comes from the record, not from the files: a finished
// stream of 100 plus segments with 30 and 20 done give 150. An unfinished stream without segments
// counts as 0.
qint64 MediaDownloader::BytesOnDiskLocked()
{
    const auto& streams = std::as_const(Item.Record).MediaStreams;
    if (!streams) return 0;
    qint64 sum = 0;
    for (const MediaStream& s : *streams) {
        if (s.Finished) {
            sum += s.Size;
            continue;
        }
        if (s.Segments)
            for (const Segment& seg : *s.Segments) sum += seg.Done;
    }
    return sum;
}

// Fetches one stream into its ".zevpart" file, then renames it and marks it finished. offset is
// the size of the streams already finished, so that progress runs over the whole download: with
// 100 bytes finished, the next stream starts counting at 100.
void MediaDownloader::FetchStreamAsync(qsizetype index, qint64 offset)
{
    const QString work = WorkingFolder();
    RangeJob job;
    QString path, part;
    {
        std::lock_guard guard(Item.Lock);
        MediaStream& s = (*Item.Record.MediaStreams)[index];
        Item.StreamKind = s.Kind;
        path = work + u'/' + s.FileName.value_or(QString());
        part = path + QStringLiteral(".zevpart");
        // Covers a run that ended after the rename but before the finished mark was saved: a file
        // of full size with no part beside it is accepted without fetching again.
        if (!QFileInfo::exists(part) && FileLength(path) == s.Size) {
            s.Finished = true;
            s.Segments.reset();
            return;
        }
        const qint32 chosen = *Settings->SmartConnections ? AppSettings::GetSmartConnections(s.Size) : *Settings->Connections;
        const qint32 connections = std::clamp(chosen, 1, 16);
        // Existing segments are kept even if the connection setting has changed, because their
        // Done values say which bytes the part file already holds.
        if (s.Resumable && (!s.Segments || s.Segments->isEmpty()))
            s.Segments = HttpDownloader::MakeSegments(s.Size, connections);
        // Without range support the stream has to start from its first byte, so old segment
        // progress must not be counted.
        if (!s.Resumable) s.Segments.reset();
        Item.Record.Connections = connections;
        job.Request.Url = s.Url.value_or(QString());
        job.Request.Cookies = s.Cookies.value_or(QString());
        job.Request.Headers = s.Headers.value_or(OrderedMap<QString>());
        job.PartPath = part;
        job.TotalSize = s.Size;
        job.Resumable = s.Resumable;
        job.Connections = connections;
        job.ChunkSize = s.ChunkSize;
        job.ProgressOffset = offset;
        // The stream's own list: the engine's progress is what the list saves.
        // Nothing changes the stream list itself until the job ends.
        job.Segments = &s.Segments;
    }
    HttpDownloader d(Engine);
    d.Item = &Item;
    d.Record = &Item.Record;
    d.Settings = Settings;
    d.Token = Token;
    d.RunJobAsync(job);
    // The final name is given after the job has returned, since the check at the top of this
    // method takes a full-size file under that name as complete.
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0)
        throw IoError(L::F("Could not move {0}.", part), errno);
    std::lock_guard guard(Item.Lock);
    // The lock was released during the job, so the stream is looked up anew instead of keeping a
    // reference across it.
    MediaStream& s = (*Item.Record.MediaStreams)[index];
    s.Finished = true;
    s.Segments.reset();
    s.Size = d.Job.TotalSize;
}

// Reads links if needed, fetches the unfinished streams one after another and joins them. True
// means the file is published; false means the direct path was given up and its stream files
// dropped. Links are read at most once per call.
bool MediaDownloader::RunDirectAsync()
{
    bool refreshed = false;
    bool linksNeeded = false;
    {
        std::lock_guard guard(Item.Lock);
        const DownloadRecord& r = Item.Record;
        // Links with less than five minutes left are renewed first: at 12:00, one that expires at
        // 12:04 is not used.
        linksNeeded = !r.MediaStreams || !r.MediaLinksExpireUtc
            || r.MediaLinksExpireUtc->Ticks < UtcNow().Ticks + 5 * TicksPerMinute;
    }
    for (;;) {
        try {
            if (linksNeeded) {
                // Set before the read, so a link error raised by the read itself does not lead to
                // a second one.
                refreshed = true;
                const auto plan = ReadLinksAsync();
                if (!plan) {
                    Forget(false);
                    return false;
                }
                Adopt(*plan);
            }
            Item.DirectMode = true;
            for (;;) {
                // Each round looks at the record afresh, as FetchStreamAsync has just marked a
                // stream finished. Finished streams count towards offset even when they come after
                // the chosen one.
                qsizetype index = -1;
                qint64 offset = 0;
                {
                    std::lock_guard guard(Item.Lock);
                    const QList<MediaStream>& streams = *std::as_const(Item.Record).MediaStreams;
                    for (qsizetype i = 0; i < streams.size(); ++i) {
                        if (streams[i].Finished) offset += streams[i].Size;
                        else if (index < 0) index = i;
                    }
                }
                if (index < 0) break;
                Item.StreamNumber = qint32(index + 1);
                FetchStreamAsync(index, offset);
            }
            break;
        } catch (const HttpRequestError& e) {
            // A stop request passes the error on, so a canceled download does not start reading
            // links again.
            if (!IsLinkError(e) || Token.stop_requested()) throw;
            if (!refreshed) {
                Item.LogError(QStringLiteral("HTTP"), L::F("Refreshing the video link: {0}", e.Message()));
                linksNeeded = true;
                continue;
            }
            // With bytes already fetched the error goes to the caller, because Forget would delete
            // them.
            if (BytesOnDisk() != 0) throw;
            Item.LogError(QStringLiteral("HTTP"), L::F("Switching to yt-dlp: {0}", e.Message()));
            Forget(true);
            return false;
        }
    }
    // Stands outside the try block, so an error while joining or publishing is not mistaken for a
    // dead link.
    JoinAsync();
    return true;
}

// Builds the FFmpeg command line. inputs must be in the same order as streams, because the map
// numbers are positions in that list. With -nostdin FFmpeg cannot ask about an existing output, so
// -y is needed to write over a leftover one.
QStringList MediaDownloader::JoinArgs(const QList<MediaStream>& streams, const QStringList& inputs, const QString& output)
{
    QStringList a{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                  QStringLiteral("error"), QStringLiteral("-y")};
    for (const QString& in : inputs) a << QStringLiteral("-i") << in;
    if (streams.size() == 1) {
        a << QStringLiteral("-map") << QStringLiteral("0") << QStringLiteral("-dn");
    } else {
        // Finds the first picture and the first sound stream, in whichever order they come: audio
        // then video gives "-map 1:v:0 -map 0:a:0". An "av" stream counts as picture.
        qsizetype v = -1, au = -1;
        for (qsizetype i = 0; i < streams.size(); ++i) {
            const bool audio = streams[i].Kind == QStringLiteral("audio");
            if (!audio && v < 0) v = i;
            if (audio && au < 0) au = i;
        }
        a << QStringLiteral("-map") << QStringLiteral("%1:v:0").arg(std::max<qsizetype>(v, 0)) << QStringLiteral("-map")
          << QStringLiteral("%1:a:0").arg(std::max<qsizetype>(au, 0));
    }
    a << QStringLiteral("-c") << QStringLiteral("copy");
    const QString ext = ExtensionOf(FilePart(output)).toLower();
    // Moves the index of these containers to the front, so playback can begin before the whole
    // file has been read.
    if (ext == u".mp4" || ext == u".m4a" || ext == u".mov") a << QStringLiteral("-movflags") << QStringLiteral("+faststart");
    a << output;
    return a;
}

// Turns the finished streams into the published file and then clears the stream data from the
// record. The record is cleared last, so a failure on the way leaves the streams listed for
// another try.
void MediaDownloader::JoinAsync()
{
    Item.Phase = DownloadPhase::Merging;
    QList<MediaStream> streams;
    QString output;
    {
        std::lock_guard guard(Item.Lock);
        Item.StreamKind.reset();
        for (const MediaStream& s : *std::as_const(Item.Record).MediaStreams) streams.append(s.Clone());
        output = Item.Record.MediaOutput.value_or(QString());
    }
    const QString folder = QDir::cleanPath(Snapshot().Folder.value_or(QString()));
    // The free name found here is provisional, as its reservation is given back at once.
    output = FileNames::ReserveUnique(folder, output);
    FileNames::Release(folder, output);
    const QString ext = ExtensionOf(output).toLower();
    const QString work = WorkingFolder();
    const bool ffmpeg = QFileInfo::exists(MediaTools::FfmpegPath());
    // A lone audio stream bound for .m4a also goes through FFmpeg, but is published as it is when
    // FFmpeg is missing. Two streams have no such way out.
    const bool join = streams.size() >= 2 || (streams.size() == 1 && streams[0].Kind == QStringLiteral("audio") && ext == u".m4a");
    if (join && !ffmpeg && streams.size() >= 2) {
        // Publishing only the video would hand the user a silent file.
        throw IoError(L::T("FFmpeg is needed to join the video and audio streams."));
    }
    if (join && ffmpeg) {
        const QString tag = WorkTag(Snapshot());
        // Output "Clip.mp4" with tag "ab" gives "Clip.ab.temp.mp4". The extension stays last
        // because FFmpeg chooses the container by it.
        const QString temp = work + u'/' + WithoutExtension(output) + (tag.isEmpty() ? QString() : u'.' + tag)
            + QStringLiteral(".temp") + ext;
        QStringList inputs;
        for (const MediaStream& s : streams) inputs << work + u'/' + s.FileName.value_or(QString());
        try {
            MediaTools::RunFfmpegAsync(JoinArgs(streams, inputs, temp), Token);
        } catch (...) {
            // Any failure, a cancel included, removes the half-written output but leaves the
            // streams, so a later run can join them without fetching again.
            QFile::remove(temp);
            throw;
        }
        PublishResultAsync(temp, output);
        // Comes after publishing, so the streams are still there if that step throws.
        DeleteStreamFiles(streams);
    } else {
        PublishResultAsync(work + u'/' + streams.value(0).FileName.value_or(QString()), output);
    }
    // The name is read from the record instead of output, so a name changed during publishing is
    // followed.
    const qint64 length = QFileInfo(folder + u'/' + Snapshot().FileName.value_or(QString())).size();
    {
        std::lock_guard guard(Item.Lock);
        Item.Record.TotalSize = length;
        Item.Record.MediaStreams.reset();
        Item.Record.MediaOutput.reset();
        Item.Record.MediaLinksExpireUtc.reset();
    }
    // A joined file can differ in length from the sum of its streams, so progress is set to the
    // same length as TotalSize.
    Item.Downloaded.exchange(length);
    TemporaryStorage::CleanupEmptyWorkspace(Snapshot());
}

} // namespace Tarnfetch::Core
