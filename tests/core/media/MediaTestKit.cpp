/*
 * Fakes the two hosts that the video tools talk to: a release host with programs, archives and
 * checksums, and a site with small pages and clips. The release half keeps bodies and sums under
 * one mutex, and its handlers look them up at request time, so a test can swap an asset or its sum
 * while the server runs. The page half has ffmpeg make its media once per process and serves
 * copies held in memory. Programs are read from /usr/bin, so yt-dlp, ffmpeg and ffprobe must be
 * installed there. The hash and duration helpers let tests compare finished files by content.
 */
#include "core/media/MediaTestKit.h"


#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

namespace Tarnfetch::Testing {

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray ReadWholeFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// out receives stdout and stderr together, so callers that parse it keep the program quiet, as
// with -loglevel error below. A program that crashes gives -1.
int RunProgram(const QString& program, const QStringList& args, QByteArray* out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(120'000);
    if (out) *out = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Libarchive writes to a file in a temporary folder, which is deleted with dir on return, so the
// bytes are read back first.
QByteArray MakeArchive(const QList<ArchiveEntry>& entries, bool zip)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(zip ? QStringLiteral("a.zip") : QStringLiteral("a.tar.xz"));
    struct archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_xz(a);
    }
    archive_write_open_filename(a, QFile::encodeName(path).constData());
    for (const ArchiveEntry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        // The path is stored as given, so a test can pack a climbing name such as
        // "../../../outside/ffprobe".
        archive_entry_set_pathname(entry, e.Path.toUtf8().constData());
        if (!e.LinkTarget.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.LinkTarget.toUtf8().constData());
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_size(entry, 0);
            archive_write_header(a, entry);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0755);
            // The header carries the size, so it must be set before archive_write_header.
            archive_entry_set_size(entry, e.Data.size());
            archive_write_header(a, entry);
            archive_write_data(a, e.Data.constData(), size_t(e.Data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing flushes the filter and writes the archive's end; the file is complete only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
    return ReadWholeFile(path);
}

// Read once, on first use, and shared by every FakeRelease in the process.
const QByteArray& FakeRelease::YtDlpBytes()
{
    static const QByteArray bytes = ReadWholeFile(QStringLiteral("/usr/bin/yt-dlp"));
    return bytes;
}

const QByteArray& FakeRelease::FfmpegArchive()
{
    // The programs lie in a bin folder below a top folder, next to a licence file that is no
    // program, so a fetch has to pick members out.
    static const QByteArray bytes = MakeArchive(
        {{QStringLiteral("ffmpeg-master-latest-linux64-gpl/bin/ffmpeg"), ReadWholeFile(QStringLiteral("/usr/bin/ffmpeg")), {}},
         {QStringLiteral("ffmpeg-master-latest-linux64-gpl/bin/ffprobe"), ReadWholeFile(QStringLiteral("/usr/bin/ffprobe")), {}},
         {QStringLiteral("ffmpeg-master-latest-linux64-gpl/LICENSE.txt"), "GPL", {}}},
        false);
    return bytes;
}

const QByteArray& FakeRelease::DenoArchive()
{
    static const QByteArray bytes = MakeArchive({{QStringLiteral("deno"), "#!/bin/sh\necho deno 2.0.0\n", {}}}, true);
    return bytes;
}

FakeRelease::FakeRelease()
{
    Put(YtDlpAsset(), YtDlpBytes());
    Put(FfmpegAsset(), FfmpegArchive());
    Put(DenoAsset(), DenoArchive());
}

void FakeRelease::Put(const QByteArray& path, const QByteArray& body)
{
    {
        // The handlers take this same mutex when a request comes in, so it covers just the two
        // maps and is released before the route is set.
        std::lock_guard guard(m_mutex);
        m_bodies[path] = body;
        m_sums[path] = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    }
    // Setting the route again also replaces a handler that a test put there with Route, so Put
    // brings the normal answer back.
    Server.Route(path, [this, path](const RecordedRequest& r, FaultConnection& c) {
        QByteArray body;
        {
            // The body is copied under the lock and sent without it, so a slow transfer holds up
            // nobody else.
            std::lock_guard guard(m_mutex);
            body = m_bodies.value(path);
        }
        ServeBytes(r, c, body, ServeOptions{});
    });
    Publish();
}

// The body stays as it was, which makes a mismatch. A later Put computes the sum anew, so call
// this after Put.
void FakeRelease::PutChecksum(const QByteArray& assetPath, const QByteArray& hexSum)
{
    {
        std::lock_guard guard(m_mutex);
        m_sums[assetPath] = hexSum;
    }
    Publish();
}

void FakeRelease::Publish()
{
    auto serveText = [this](QByteArray route, std::function<QByteArray()> make) {
        // make runs for each request, so the text has the sums of that moment.
        Server.Route(route, [make](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, make(), {}); });
    };
    // Gives one line as sha256sum prints it: the sum, two spaces, and the part of the path after
    // the last slash, here "yt-dlp_linux".
    auto line = [this](const QByteArray& asset) {
        std::lock_guard guard(m_mutex);
        return m_sums.value(asset) + "  " + asset.mid(asset.lastIndexOf('/') + 1) + "\n";
    };
    // The real line stands between two whose names differ from it only at the end, so a reader
    // that matches by prefix picks a wrong sum.
    serveText(QByteArray(YtDlpDir) + "SHA2-256SUMS", [line] {
        return "0000000000000000000000000000000000000000000000000000000000000000  yt-dlp_linux.zip\n"
            + line(YtDlpAsset()) + "1111111111111111111111111111111111111111111111111111111111111111  yt-dlp\n";
    });
    serveText(QByteArray(FfmpegDir) + "checksums.sha256", [line] { return line(FfmpegAsset()); });
    serveText(DenoAsset() + ".sha256sum", [line] { return line(DenoAsset()); });
}

// The source has to be set before the fetch, or EnsureAsync would ask another host.
void FakeRelease::Install(const Core::HttpClient& client)
{
    Core::MediaTools::SetToolSources(Server.Base());
    Core::MediaTools::EnsureAsync(client, {}, {});
}

void MediaToolsTest::SetUp()
{
    Core::AppPaths::ResetForTesting();
    Core::MediaTools::ResetForTesting();
}

// The limits are static and outlive a test, so one that shortens them, say to 300 ms, must not
// pass that on to the next.
void MediaToolsTest::TearDown()
{
    Core::MediaTools::ResetForTesting();
    Core::MediaTools::UpdateLimitMs = 90'000;
    Core::MediaTools::SubtitleLimitMs = 120'000;
    Core::AppPaths::ResetForTesting();
}

} // namespace Tarnfetch::Testing

namespace Tarnfetch::Testing {

// Both statics are filled on the first call. The result is kept in made and checked on each call,
// so every test that needs the media fails if ffmpeg did, not just the first.
QString MediaPages::Dir()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        const QString d = dir.path();
        auto ff = [](const QStringList& args) {
            QStringList all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
            all << args;
            return RunProgram("/usr/bin/ffmpeg", all) == 0;
        };
        // The order matters: av.mp4 joins the two files before it, and seg0.ts is repacked from
        // av.mp4. The first failure skips the rest.
        bool ok = ff({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "libx264", "-pix_fmt",
                      "yuv420p", "-an", d + "/video.mp4"})
            && ff({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", d + "/audio.m4a"})
            && ff({"-i", d + "/video.mp4", "-i", d + "/audio.m4a", "-c", "copy", d + "/av.mp4"})
            && ff({"-i", d + "/av.mp4", "-c", "copy", "-f", "mpegts", d + "/seg0.ts"})
            // Another clip, twice as long, for a second page of the same name.
            && ff({"-f", "lavfi", "-i", "testsrc2=duration=4:size=160x120:rate=10", "-f", "lavfi", "-i",
                   "sine=frequency=880:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                   "-f", "mpegts", d + "/seg1.ts"});
        auto write = [&](const char* name, const QByteArray& text) {
            QFile f(d + u'/' + QLatin1String(name));
            // After any failure ok stays false and no further file is opened.
            ok = ok && f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        write("vi.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nxin chao\n");
        write("en.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n");
        write("page.mpd", R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT2S" minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
 <Period>
  <AdaptationSet mimeType="video/mp4" contentType="video">
   <Representation id="v1" bandwidth="500000" width="160" height="120" codecs="avc1.64000c"><BaseURL>video.mp4</BaseURL></Representation>
  </AdaptationSet>
  <AdaptationSet mimeType="audio/mp4" contentType="audio">
   <Representation id="a1" bandwidth="64000" codecs="mp4a.40.2" audioSamplingRate="44100"><BaseURL>audio.m4a</BaseURL></Representation>
  </AdaptationSet>
 </Period>
</MPD>
)");
        write("clip.html", R"(<!DOCTYPE html><html><head><title>Clip page</title></head><body>
<video controls src="av.mp4">
<track kind="subtitles" src="vi.vtt" srclang="vi" label="Tieng Viet">
<track kind="subtitles" src="en.vtt" srclang="en" label="English">
</video></body></html>
)");
        // The one segment is listed with 2.0 seconds, the length that seg0.ts gets from its 2
        // second sources.
        write("hls.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.0,\nseg0.ts\n#EXT-X-ENDLIST\n");
        return ok;
    }();
    EXPECT_TRUE(made) << "ffmpeg could not make the test media";
    return dir.path();
}

// path is both the route and the file name below Dir(), so "/vi.vtt" serves vi.vtt. The file is
// read now; later changes on disk are not served.
void MediaPages::ServeFile(const QByteArray& path, const QByteArray& contentType)
{
    const QByteArray body = ReadWholeFile(Dir() + QString::fromLatin1(path));
    Server.Route(path, [body, contentType](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = contentType;
        ServeBytes(r, c, body, o);
    });
}

MediaPages::MediaPages()
{
    ServeFile("/page.mpd", "application/dash+xml");
    ServeFile("/video.mp4", "video/mp4");
    ServeFile("/audio.m4a", "audio/mp4");
    ServeFile("/av.mp4", "video/mp4");
    ServeFile("/clip.html", "text/html");
    ServeFile("/vi.vtt", "text/vtt");
    ServeFile("/en.vtt", "text/vtt");
    ServeFile("/hls.m3u8", "application/vnd.apple.mpegurl");
    ServeFile("/seg0.ts", "video/mp2t");
    // The feed needs absolute addresses, and the server's base is known only at run time.
    const QByteArray base = Server.Base().toUtf8();
    const QByteArray feed = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>My feed</title><link>" + base
        + "/</link>\n<item><title>One</title><guid>one</guid><enclosure url=\"" + base
        + "/audio.m4a\" type=\"audio/mp4\" length=\"1\"/></item>\n<item><title>Two</title><guid>two</guid><enclosure url=\""
        + base + "/av.mp4\" type=\"video/mp4\" length=\"1\"/></item>\n</channel></rss>\n";
    Server.Route("/feed.xml", [feed](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "application/rss+xml";
        ServeBytes(r, c, feed, o);
    });
}

// With no -c copy, ffmpeg decodes each stream before hashing, so the container and packet layout
// do not count.
QStringList DecodedHashes(const QString& path)
{
    QByteArray out;
    RunProgram("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0", "-f",
                                   "streamhash", "-hash", "sha256", "-"},
               &out);
    QStringList lines;
    for (const QByteArray& l : out.split('\n'))
        if (!l.trimmed().isEmpty()) lines << QString::fromUtf8(l.trimmed());
    return lines;
}

// Prints just the number, such as "2.000000". Output that is no number gives 0.
double Duration(const QString& path)
{
    QByteArray out;
    RunProgram("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, &out);
    return out.trimmed().toDouble();
}

// -c copy hashes the packets as stored, so a stream that was encoded again differs even if it
// looks the same.
QStringList StreamHashes(const QString& path)
{
    QByteArray out;
    RunProgram("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0", "-c", "copy",
                                   "-f", "streamhash", "-hash", "sha256", "-"},
               &out);
    QStringList lines;
    for (const QByteArray& l : out.split('\n'))
        if (!l.trimmed().isEmpty()) lines << QString::fromUtf8(l.trimmed());
    return lines;
}

} // namespace Tarnfetch::Testing
