#pragma once

// A fake release host for the video tools in the test process: Debian's
// yt-dlp entry script, a .tar.xz of Debian's ffmpeg and ffprobe, a .zip with
// a stand-in deno, and checksum files made here. Tests fetch the tools the
// users' way from it.

#include "core/engine/http/HttpTestFixture.h"
#include "core/media/MediaTools.h"
#include "core/model/AppPaths.h"
#include "support/FaultHttpServer.h"
#include "support/TempHome.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <mutex>

namespace Tarnfetch::Testing {

struct ArchiveEntry {
    QString Path;
    QByteArray Data;
    QString LinkTarget;  // set: a symbolic link instead of a file
};

// An archive in memory: .zip, or .tar.xz.
QByteArray MakeArchive(const QList<ArchiveEntry>& entries, bool zip);
QByteArray ReadWholeFile(const QString& path);
// Runs a program to its end; its exit code (output discarded unless out is given).
int RunProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr);

class FakeRelease {
public:
    static constexpr const char* YtDlpDir = "/yt-dlp/yt-dlp/releases/latest/download/";
    static constexpr const char* FfmpegDir = "/yt-dlp/FFmpeg-Builds/releases/download/latest/";
    static constexpr const char* DenoDir = "/denoland/deno/releases/latest/download/";
    static QByteArray YtDlpAsset() { return QByteArray(YtDlpDir) + "yt-dlp_linux"; }
    static QByteArray FfmpegAsset() { return QByteArray(FfmpegDir) + "ffmpeg-master-latest-linux64-gpl.tar.xz"; }
    static QByteArray DenoAsset() { return QByteArray(DenoDir) + "deno-x86_64-unknown-linux-gnu.zip"; }

    FakeRelease();

    // The standard assets.
    static const QByteArray& YtDlpBytes();
    static const QByteArray& FfmpegArchive();
    static const QByteArray& DenoArchive();

    // Serves body at path (GET with ranges); the checksum files follow.
    void Put(const QByteArray& path, const QByteArray& body);
    // Replaces the published checksum of an asset.
    void PutChecksum(const QByteArray& assetPath, const QByteArray& hexSum);
    // Serves path through handler instead.
    void Route(const QByteArray& path, FaultHandler handler) { Server.Route(path, std::move(handler)); }

    // Points MediaTools at this host and fetches the tools.
    void Install(const Core::HttpClient& client);

private:
    void Publish();
    std::mutex m_mutex;
    QMap<QByteArray, QByteArray> m_bodies;
    QMap<QByteArray, QByteArray> m_sums;

public:
    // Last, so that it stops serving before the bodies it serves go.
    FaultHttpServer Server;
};

// Tests that fetch tools: a fresh home, short waits, this host as the source.
class MediaToolsTest : public TempHomeTest {
protected:
    std::shared_ptr<Core::EngineContext> Engine = MakeShortEngine();
    const Core::HttpClient& Client = Engine->Client;
    void SetUp() override;
    void TearDown() override;
};

} // namespace Tarnfetch::Testing

namespace Tarnfetch::Testing {

// Video pages for yt-dlp's generic extractor, over media that ffmpeg makes
// once per test run:
//   /page.mpd   DASH, video-only /video.mp4 (height 120) and audio-only /audio.m4a
//   /clip.html  a <video> of /av.mp4 with vi and en <track>s
//   /hls.m3u8   HLS of one segment /seg0.ts (seg1.ts: another clip, 4 s, not served)
//   /feed.xml   RSS with two enclosures
class MediaPages {
public:
    MediaPages();
    FaultHttpServer Server;
    QString Url(const char* path) const { return Server.Url(QString::fromLatin1(path)); }
    // The media folder (video.mp4, audio.m4a, av.mp4, seg0.ts, *.vtt).
    static QString Dir();
    // Serves path through handler instead of the standard answer.
    void Route(const QByteArray& path, FaultHandler handler) { Server.Route(path, std::move(handler)); }
    void ServeFile(const QByteArray& path, const QByteArray& contentType);
};

// ffmpeg's stream hash lines ("0,v,SHA256=...") of a file's streams.
QStringList StreamHashes(const QString& path);
// The same of the decoded streams: equal for one picture and sound in
// another container.
QStringList DecodedHashes(const QString& path);
// Seconds, as ffprobe reads the container.
double Duration(const QString& path);

} // namespace Tarnfetch::Testing
