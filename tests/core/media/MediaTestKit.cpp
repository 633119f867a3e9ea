#include "core/media/MediaTestKit.h"

#include "core/engine/HttpClient.h"
#include "core/engine/HttpDownloader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

namespace Tarnfetch::Testing {

QByteArray ReadWholeFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int RunProgram(const QString& program, const QStringList& args, QByteArray* out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(120'000);
    if (out) *out = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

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
            archive_entry_set_size(entry, e.Data.size());
            archive_write_header(a, entry);
            archive_write_data(a, e.Data.constData(), size_t(e.Data.size()));
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return ReadWholeFile(path);
}

const QByteArray& FakeRelease::YtDlpBytes()
{
    static const QByteArray bytes = ReadWholeFile(QStringLiteral("/usr/bin/yt-dlp"));
    return bytes;
}

const QByteArray& FakeRelease::FfmpegArchive()
{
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
        std::lock_guard guard(m_mutex);
        m_bodies[path] = body;
        m_sums[path] = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    }
    Server.Route(path, [this, path](const RecordedRequest& r, FaultConnection& c) {
        QByteArray body;
        {
            std::lock_guard guard(m_mutex);
            body = m_bodies.value(path);
        }
        ServeBytes(r, c, body, ServeOptions{});
    });
    Publish();
}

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
        Server.Route(route, [make](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, make(), {}); });
    };
    auto line = [this](const QByteArray& asset) {
        std::lock_guard guard(m_mutex);
        return m_sums.value(asset) + "  " + asset.mid(asset.lastIndexOf('/') + 1) + "\n";
    };
    serveText(QByteArray(YtDlpDir) + "SHA2-256SUMS", [line] {
        return "0000000000000000000000000000000000000000000000000000000000000000  yt-dlp_linux.zip\n"
            + line(YtDlpAsset()) + "1111111111111111111111111111111111111111111111111111111111111111  yt-dlp\n";
    });
    serveText(QByteArray(FfmpegDir) + "checksums.sha256", [line] { return line(FfmpegAsset()); });
    serveText(DenoAsset() + ".sha256sum", [line] { return line(DenoAsset()); });
}

void FakeRelease::Install()
{
    Core::MediaTools::SetToolSources(Server.Base());
    Core::MediaTools::EnsureAsync({}, {});
}

namespace {
qint64 g_readTimeout = 0, g_retryUnit = 0;
}

void MediaToolsTest::SetUp()
{
    g_readTimeout = Core::HttpDownloader::ReadTimeoutMs.load();
    g_retryUnit = Core::HttpDownloader::RetryDelayUnitMs.load();
    Core::AppPaths::ResetForTesting();
    Core::MediaTools::ResetForTesting();
    Core::MediaTools::FetchRetryUnitMs = 1;
    Core::HttpDownloader::ReadTimeoutMs = 5000;
    Core::HttpDownloader::RetryDelayUnitMs = 1;
}

void MediaToolsTest::TearDown()
{
    Core::MediaTools::ResetForTesting();
    Core::MediaTools::FetchRetryUnitMs = 1000;
    Core::MediaTools::UpdateLimitMs = 90'000;
    Core::MediaTools::SubtitleLimitMs = 120'000;
    Core::HttpDownloader::ReadTimeoutMs = g_readTimeout;
    Core::HttpDownloader::RetryDelayUnitMs = g_retryUnit;
    Core::AppPaths::ResetForTesting();
}

} // namespace Tarnfetch::Testing
