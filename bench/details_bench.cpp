// The details window offscreen at 820 x 700: UI-thread CPU time of a refresh
// (without paint) and of a window paint for an HTTP download with 32 busy and
// 480 finished segments and for a media download with two streams; the
// pieces bar of a torrent with 100,000 pieces (half done at random, about
// 25,000 runs) painted as pixel spans and, for comparison, a rectangle per run.
// Medians and p99 of 200. QT_SCALE_FACTOR=2 gives the ratio-2 figures.
//
//   build/bench/details_bench

#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "host/App.h"
#include "ui/common/AppTheme.h"
#include "ui/main/DetailsModel.h"
#include "ui/main/DownloadDetailsWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/main/SegmentMap.h"

#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <random>
#include <time.h>
#include <vector>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;

namespace {

constexpr int kRounds = 200;

qint64 CpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <typename F>
std::vector<double> Measure(F&& f)
{
    std::vector<double> out;
    for (int i = 0; i < kRounds; ++i) {
        const qint64 t = CpuNs();
        f(i);
        out.push_back(double(CpuNs() - t) / 1e6);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Row(const char* what, const std::vector<double>& v, double goalMedian, double goalP99)
{
    const double median = v[v.size() / 2], p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    std::printf("%-46s median %7.3f ms  p99 %7.3f ms  (goal <= %g / %g)%s\n", what, median, p99, goalMedian, goalP99,
                median <= goalMedian && p99 <= goalP99 ? "" : "  MISSED");
}

QList<Segment> Segments(qint64 total, int finished, int busy)
{
    QList<Segment> out;
    const int n = finished + busy;
    for (int i = 0; i < n; ++i) {
        Segment s;
        s.Start = total * i / n;
        s.End = total * (i + 1) / n - 1;
        s.Done = i < finished ? s.End - s.Start + 1 : (s.End - s.Start) / 3;
        s.Busy = i >= finished;
        s.State = SegmentState::Receiving;
        out << s;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    QTemporaryDir dir;
    AppPaths::SetDataDirOverride(dir.path());
    GuardedApplication app(argc, argv);
    AppTheme::Install(app);
    AppTheme::Apply(QStringLiteral("light"));

    DownloadRecord http;
    http.Id = QStringLiteral("http");
    http.Url = QStringLiteral("https://example.test/big.iso");
    http.FileName = QStringLiteral("big.iso");
    http.Status = DownloadStatus::Downloading;
    http.TotalSize = 40'000'000'000;
    http.Resumable = true;
    http.Segments = Segments(http.TotalSize, 480, 32);
    DownloadRecord media = http;
    media.Id = QStringLiteral("media");
    media.Kind = DownloadKind::Media;
    media.Segments.reset();
    MediaStream video, audio;
    video.Kind = QStringLiteral("video");
    video.Size = 3'000'000'000;
    video.Segments = Segments(video.Size, 64, 16);
    audio.Kind = QStringLiteral("audio");
    audio.Size = 200'000'000;
    audio.Segments = Segments(audio.Size, 8, 8);
    media.MediaStreams = QList<MediaStream>{video, audio};
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(QList<DownloadRecord>{http, media}));
    AppSettings settings;
    settings.DownloadFolder = dir.path();
    DownloadManager manager(settings);
    manager.Load();
    MainWindow main(manager);

    std::printf("details_bench: 820 x 700 offscreen, device pixel ratio %.0f, UI-thread CPU time, %d rounds\n\n",
                qApp->devicePixelRatio(), kRounds);
    for (const DownloadItemPtr& item : manager.Items()) {
        item->Running = true;
        auto* w = new DownloadDetailsWindow(&main, manager, item, nullptr);
        w->resize(820, 700);
        w->show();
        w->Refresh();
        QCoreApplication::processEvents();
        const bool isMedia = item->Record.Kind == DownloadKind::Media;
        const size_t heapBefore = mallinfo2().uordblks;
        const auto refresh = Measure([&](int i) {
            {
                std::lock_guard guard(item->Lock);
                QList<Segment>& segs = isMedia ? *(*item->Record.MediaStreams)[0].Segments : *item->Record.Segments;
                for (Segment& s : segs)
                    if (s.Busy) s.Done += 1000 + i;
            }
            item->Downloaded += 32'000;
            w->Refresh();
        });
        const size_t heapAfter = mallinfo2().uordblks;
        Row(isMedia ? "media (2 streams): refresh without paint" : "HTTP (32 busy, 480 done): refresh without paint",
            refresh, 4, 8);
        Row(isMedia ? "media: window paint" : "HTTP: window paint", Measure([&](int) { w->repaint(); }), 4, 8);
        std::printf("%-46s %+lld bytes over %d refreshes\n", "heap growth", (long long)(heapAfter - heapBefore),
                    kRounds);
        item->Running = false;
        delete w;
    }

    // The pieces bar.
    std::mt19937_64 rng(3);
    std::vector<std::uint64_t> words(100'000 / 64 + 1, 0);
    for (int i = 0; i < 100'000; ++i)
        if (rng() % 2) words[size_t(i) / 64] |= std::uint64_t(1) << (i % 64);
    SegmentMap map(18);
    map.resize(780, 18);
    map.show();
    map.SetPieces(words, 100'000);
    std::printf("\n%-46s %lld\n", "piece runs", (long long)map.DoneRanges().size());
    Row("pieces bar: runs found again (bits changed)", Measure([&](int i) {
            words[size_t(i)] ^= 1;
            map.SetPieces(words, 100'000);
        }),
        0.5, 1);
    QImage img(map.size() * qApp->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(qApp->devicePixelRatio());
    Row("pieces bar: paint as pixel spans", Measure([&](int) { map.render(&img); }), 0.5, 1);
    Row("pieces bar: a rectangle per run (comparison)", Measure([&](int) {
            QPainter p(&img);
            const double w = map.width();
            for (const auto& [s, e] : map.DoneRanges())
                p.fillRect(QRectF(s * w, 0, std::max(1.0, (e - s) * w), 18), AppTheme::Accent);
        }),
        1e9, 1e9);
    return 0;
}
