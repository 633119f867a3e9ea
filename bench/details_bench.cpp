// The details window offscreen at 820 x 700: UI-thread CPU time of a refresh
// (without paint) and of a window paint for an HTTP download with 32 busy and
// 480 finished segments and for a media download with two streams; the
// pieces bar of a torrent with 100,000 pieces (half done at random, about
// 25,000 runs) painted as pixel spans and, for comparison, a rectangle per run.
// Medians and p99 of 200. QT_SCALE_FACTOR=2 gives the ratio-2 figures.
//
// Then a torrent in the real engine on 127.0.0.1: 100,000 pieces of 16 KiB in
// 1,000 sparse files, half the pieces had at random (given as resume data),
// 20 trackers on a loopback HTTP server (3 of them failing) and 250 peers,
// one per loopback address 127.0.0.2 to 127.0.0.251. The peers are minimal
// protocol peers in this process: handshake, a random half bitfield, then
// keep-alives, never unchoking, so every rate is 0. Per tab, a refresh is the
// UI thread's CPU time of Refresh() and of its fetch's continuation (posted
// events only, no paint); DetailsAsync is timed on the wall clock, as it waits
// on the engine's thread.
//
//   build/bench/details_bench [--no-torrent]

#include "core/engine/BlockOn.h"
#include "app/DefaultRunners.h"
#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "core/torrent/TorrentFront.h"
#include "core/torrent/TorrentHandleRef.h"
#include "core/torrent/TorrentService.h"
#include "app/App.h"
#include "ui/common/AppTheme.h"
#include "ui/main/DetailsModel.h"
#include "ui/main/DownloadDetailsWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/main/SegmentMap.h"
#include "support/FaultHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;

namespace {

// Sample count for each timed row, and also the number of refreshes or calls behind each heap
// growth line.
constexpr int kRounds = 200;

// CPU time of the calling thread. Time spent sleeping or waiting for the engine does not count,
// which is what lets AwaitFetch sleep inside a measured span.
qint64 CpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Calls f with the round number, so that a caller can change its data every time, and returns the
// CPU times in milliseconds in ascending order. Row depends on that order.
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

// Expects a sorted, non-empty vector, as it picks by index: with 200 values the median is index
// 100 and p99 is index 198, the second largest. A goal of 1e9 stands for no goal.
void Row(const char* what, const std::vector<double>& v, double goalMedian, double goalP99)
{
    const double median = v[v.size() / 2], p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    std::printf("%-46s median %7.3f ms  p99 %7.3f ms  (goal <= %g / %g)%s\n", what, median, p99, goalMedian, goalP99,
                median <= goalMedian && p99 <= goalP99 ? "" : "  MISSED");
}

// Splits total into adjoining ranges with an inclusive End, the finished ones first. Computing
// each bound as total * i / n keeps rounding from adding up, so the last range ends at total - 1.
// For 40,000,000,000 bytes in 512 parts, segment 0 is 0 to 78,124,999 with Done 78,125,000, while
// a busy one has a third, 26,041,666.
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


// Wall-clock milliseconds, for waits and for calls whose work happens on another thread.
double WallMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The numbers have to divide evenly: 100,000 pieces over 1,000 files is 100 whole pieces, or
// 1,638,400 bytes, per file, and 100,000 / 8 gives a bitfield of 12,500 bytes without spare bits.
constexpr int kPieces = 100'000, kPieceSize = 16 * 1024, kFiles = 1'000, kTrackers = 20, kPeers = 250;

// Minimal BitTorrent peers on their own loopback addresses: each sends the
// handshake and a bitfield, then only keep-alives; what arrives is dropped.
class PeerCrowd {
public:
    // Builds everything a peer will ever say up front, then connects it. The connects are
    // blocking, so the first attempt for each of the 250 peers has been made by the time the
    // constructor returns.
    PeerCrowd(int port, const lt::sha1_hash& infoHash, std::mt19937_64& rng) : m_port(port)
    {
        static const char* const clients[] = {"-qB4520-", "-TR3000-", "-DE13F0-", "-lt0D80-"};
        for (int i = 0; i < kPeers; ++i) {
            // The literal is split because B is a hex digit, and "\x13B" would be read as one
            // escape. The 20 bytes are the length 19 followed by the 19-character protocol name.
            QByteArray hello("\x13" "BitTorrent protocol", 20);
            // All eight reserved bytes are zero, so the peer announces no protocol extensions.
            hello += QByteArray(8, '\0');
            hello += QByteArray(reinterpret_cast<const char*>(infoHash.data()), 20);
            // A peer id must be exactly 20 bytes: the 8-character client prefix plus 12 digits.
            // Adding i to a 12-digit number keeps the width and makes each id unique.
            hello += QByteArray(clients[i % 4]) + QByteArray::number(100'000'000'000LL + i).right(12);
            QByteArray bits(kPieces / 8, '\0');
            for (char& b : bits) b = char(rng());
            // The message length counts the id byte as well as the bits, so it is 12,501, sent in
            // network byte order. The 5 that follows is the id of a bitfield message.
            const quint32 len = htonl(quint32(bits.size() + 1));
            hello += QByteArray(reinterpret_cast<const char*>(&len), 4) + '\x05' + bits;
            m_hello.push_back(hello);
            // Dial reads m_hello at the same index, so the greeting has to be stored first.
            m_fds.push_back(Dial(i));
        }
        // Started in the constructor's body, when the lists are complete and m_stop and m_open,
        // which are declared after m_thread, are initialised. From here until the join the thread
        // alone uses m_fds, so no lock is needed.
        m_thread = std::thread([this] { Run(); });
    }
    // Joining before closing keeps the thread from polling or redialling descriptors that are
    // being closed. The poll timeout of 100 ms bounds how long it normally takes to see the flag.
    ~PeerCrowd()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    // The count from the thread's latest pass, so it may trail the real state slightly. It is
    // atomic because another thread reads it.
    int Open() const { return m_open.load(); }

private:
    // Peer i from 127.0.0.(2 + i); -1 when it could not connect.
    int Dial(int i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        // Each peer binds its own loopback address, so the engine sees 250 different hosts instead
        // of many connections from one.
        local.sin_addr.s_addr = htonl(0x7f000002u + std::uint32_t(i));
        remote.sin_addr.s_addr = htonl(0x7f000001u);
        remote.sin_port = htons(quint16(m_port));
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const QByteArray& hello = m_hello[size_t(i)];
        // The steps run in order and stop at the first failure. A greeting that is not accepted
        // whole also counts as a failure, since the engine could not parse half a bitfield.
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a signal that
        // would end the process.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
            ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) != hello.size()) {
            ::close(fd);
            // The caller stores -1 in the peer's slot, and Run tries that slot again at its next
            // redial.
            return -1;
        }
        return fd;
    }
    void Run()
    {
        auto keepAlive = std::chrono::steady_clock::now(), redial = keepAlive;
        // A dump for incoming data that is never looked at. Reading it keeps the sockets drained,
        // at up to 64 KiB per peer and pass.
        char buf[65536];
        while (!m_stop) {
            // Rebuilt on every pass with the same indexes as m_fds, so entry i is peer i in both.
            // poll ignores negative descriptors, so lost peers can stay in the list.
            std::vector<pollfd> fds;
            for (int fd : m_fds) fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 100);
            int open = 0;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 && errno != EAGAIN) {
                    ::close(m_fds[i]);
                    // Marks the slot as lost, which takes it out of the open count and hands it to
                    // the redial below.
                    m_fds[i] = -1;
                }
                open += m_fds[i] >= 0;
            }
            m_open = open;
            const auto now = std::chrono::steady_clock::now();
            // Waiting 2 seconds between attempts avoids hammering the engine when it refuses
            // connections.
            if (now - redial > std::chrono::seconds(2)) {
                // Peers the engine let go of come back, as real ones would.
                redial = now;
                for (size_t i = 0; i < m_fds.size(); ++i)
                    if (m_fds[i] < 0) m_fds[i] = Dial(int(i));
            }
            // Four zero bytes are a message of length 0, the protocol's keep-alive. Without them
            // the engine would drop the silent peers during the long measurements.
            if (now - keepAlive > std::chrono::seconds(30)) {
                keepAlive = now;
                for (int fd : m_fds)
                    if (fd >= 0) ::send(fd, "\0\0\0\0", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }
    const int m_port;
    // Kept after the first connect so that a redialled peer returns with the same id and the same
    // bitfield.
    std::vector<QByteArray> m_hello;
    std::vector<int> m_fds;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_open{0};
};

// The torrent's bytes, with made-up piece hashes (no piece is ever checked);
// its 1,000 files are created sparse under folder and half its pieces, at
// random, are given as had in our resume file.
QByteArray BigTorrent(const QString& folder, const QStringList& trackers, std::mt19937_64& rng)
{
    // The layout repeats 50 files per folder, giving 20 folders: file 999 lands in folder-19.
    lt::file_storage fs;
    const std::int64_t fileSize = std::int64_t(kPieces / kFiles) * kPieceSize;
    for (int i = 0; i < kFiles; ++i)
        fs.add_file(QStringLiteral("big/folder-%1/file-%2.bin").arg(i / 50).arg(i, 4, 10, QChar(u'0')).toStdString(),
                    fileSize);
    // A v1-only torrent needs one SHA-1 hash per piece and no hash trees, which is what allows
    // made-up hashes here.
    lt::create_torrent t(fs, kPieceSize, lt::create_torrent::v1_only);
    for (int i = 0; i < kPieces; ++i) {
        lt::sha1_hash h;
        for (int k = 0; k < 20; ++k) h.data()[k] = char(rng());
        t.set_hash(lt::piece_index_t(i), h);
    }
    // The index doubles as the tier, so every tracker sits in a tier of its own.
    for (int i = 0; i < trackers.size(); ++i) t.add_tracker(trackers[i].toStdString(), i);
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), t.generate());
    const QByteArray torrent(bytes.data(), qsizetype(bytes.size()));

    // Parsed back from the very bytes that are returned, so the info hash in the resume file is
    // the one the engine will compute for the added torrent.
    auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), bytes.size()), lt::from_span);
    for (const lt::file_index_t i : fs.file_range()) {
        const QString path = folder + u'/' + QString::fromStdString(fs.file_path(i));
        QDir().mkpath(QFileInfo(path).path());
        // Setting the size without writing gives full-length files that take almost no disk space
        // where the file system supports sparse files. A failure is reported and the run goes on.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(fileSize)) std::fprintf(stderr, "cannot make %s\n", qPrintable(path));
    }
    lt::add_torrent_params atp;
    atp.ti = info;
    atp.info_hashes = info->info_hashes();
    // Has to name the folder that the torrent is later added with, which TorrentBench ensures by
    // passing the same one to both.
    atp.save_path = QFile::encodeName(folder).toStdString();
    // One bit per piece, all cleared first. The coin toss per piece then sets about 50,000 of them
    // in many short runs.
    atp.have_pieces.resize(kPieces, false);
    for (int i = 0; i < kPieces; ++i)
        if (rng() % 2) atp.have_pieces.set_bit(lt::piece_index_t(i));
    const std::vector<char> resume = lt::write_resume_data_buf(atp);
    // The file name comes from the torrent's info hash. The file has to be in place before the
    // torrent is added, so that its pieces are taken as had.
    AppPaths::WriteAtomic(TorrentService::ResumeFilePath(TorrentService::KeyOf(info->info_hashes())),
                          QByteArray(resume.data(), qsizetype(resume.size())));
    return torrent;
}

// Heap bytes in use once posted events (layout and paint requests, objects
// waiting for deleteLater) have run: a refresh loop that runs only the fetch's
// continuation leaves them queued.
size_t SettledHeap()
{
    // processEvents does not carry out deleteLater requests when called outside a running event
    // loop, so these are sent explicitly before the heap is read.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return mallinfo2().uordblks;
}

// Runs posted events (not paint) until the window's fetch has come back.
void AwaitFetch(DownloadDetailsWindow* w)
{
    // Gives up silently after 10 seconds, so a fetch that never returns slows the benchmark down
    // but cannot hang it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w->Fetching() && std::chrono::steady_clock::now() < until) {
        // Just the two event types that carry a finished future and queued calls are delivered.
        // Layout and paint requests stay in the queue and out of the refresh figure.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        // Sleeping uses no CPU time, so waiting for the engine's thread is not charged to the
        // refresh. The short interval keeps the wall time low.
        if (w->Fetching()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void TorrentBench(MainWindow& main, DownloadManager& manager, const QString& folder)
{
    // A fixed seed gives the same hashes, had pieces and peer bitfields on each run. The generator
    // is shared, so moving a use of it changes the data generated after it.
    std::mt19937_64 rng(5);
    Testing::FaultHttpServer http;
    QStringList trackers;
    for (int i = 0; i < kTrackers; ++i) {
        const QByteArray path = "/t" + QByteArray::number(i) + "/announce";
        // True for 3, 10 and 17 of the 20 trackers. Both kinds answer with HTTP status 200 and
        // differ in the body alone.
        const bool failing = i % 7 == 3;
        http.Route(path, [failing](const Testing::RecordedRequest&, Testing::FaultConnection& c) {
            const QByteArray body = failing ? QByteArray("d14:failure reason16:torrent unknowne")
                                            : QByteArray("d8:intervali1800e5:peers0:e");
            c.SendHead(200, "OK", {{"Content-Length", QByteArray::number(body.size())}});
            c.Send(body);
        });
        trackers << http.Url(QString::fromLatin1(path));
    }
    // Must run before AddAsync, since it also creates the files and the resume data that the
    // engine is to find.
    const QByteArray torrent = BigTorrent(folder, trackers, rng);
    LinkRequest request;
    request.Url = QStringLiteral("big.torrent");
    TorrentPick pick;
    pick.TorrentBytes = torrent;
    AddOptions options;
    options.Folder = folder;
    options.Torrent = pick;
    const DownloadItemPtr item = BlockOn(manager.AddAsync(request, options));
    // One start time serves all the waits below, so their limits of 60 and 120 seconds count from
    // the adding and do not add up.
    const auto started = std::chrono::steady_clock::now();
    while (!(item->TorrentHandle && item->TorrentHandle->Usable()) && WallMs(started) < 60'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!item->TorrentHandle) {
        std::printf("torrent: no handle after 60 s\n");
        return;
    }
    const lt::torrent_handle handle = item->TorrentHandle->Native();
    handle.force_reannounce();
    TorrentDetails d;
    // Waits until the engine reports the full piece count and some had pieces, the sign that the
    // resume data was taken in. If time runs out the benchmark carries on, and the summary line
    // shows what it had.
    while (WallMs(started) < 60'000) {
        d = TorrentService::GatherDetails(handle, TorrentDetails::PiecePart);
        if (d.PieceCount == kPieces && d.PiecesDone > 0) break;
        QThread::msleep(100);
    }
    // libtorrent lets incoming peers fill only about two thirds of a torrent's
    // limit and a share of the session's: ours (150 and 300) would hold 180 of
    // the 250 peers at most, so both are raised for this run.
    handle.set_max_connections(kPeers * 3 / 2 + 10);
    {
        // With 250 peers the torrent's limit becomes 385, two thirds of which is about 256, and
        // the session's becomes 400.
        lt::settings_pack p;
        p.set_int(lt::settings_pack::connections_limit, kPeers + 150);
        TorrentService::Of(manager.Engine()).Engine().apply_settings(p);
    }
    // Built after the limits are raised because it connects at once. It lives until the function
    // returns, so the peers stay connected through every measurement below.
    const PeerCrowd crowd(TorrentService::Of(manager.Engine()).ListenPort(), handle.info_hashes().v1, rng);
    // Holds off until all peers are connected and no tracker is still in a passing state, so that
    // the measured tabs show settled data. Reaching the limit is not an error.
    while (WallMs(started) < 120'000) {
        d = TorrentService::GatherDetails(handle, TorrentDetails::PeerPart | TorrentDetails::TrackerPart);
        const bool announced = std::all_of(d.Trackers.begin(), d.Trackers.end(), [](const TorrentTrackerInfo& t) {
            return t.State == TrackerState::Working || t.State == TrackerState::NotWorking;
        });
        if (d.PeerCount >= kPeers && announced) break;
        QCoreApplication::processEvents();
        QThread::msleep(500);
    }
    d = TorrentService::GatherDetails(handle, TorrentDetails::PiecePart | TorrentDetails::FilePart |
                                                  TorrentDetails::TrackerPart | TorrentDetails::PeerPart);
    // Shows how large the measured torrent really was: peers as the engine counts them beside the
    // sockets open on this side. The last value is the state of tracker 3, the first of the
    // failing ones.
    std::printf("\ntorrent: %d of %d pieces, %lld files, %lld trackers (%lld working), %d peers connected (%d sockets "
                "open), %s\n",
                d.PiecesDone, d.PieceCount, (long long)d.FileLength.size(), (long long)d.Trackers.size(),
                (long long)std::count_if(d.Trackers.begin(), d.Trackers.end(),
                                         [](const TorrentTrackerInfo& t) { return t.State == TrackerState::Working; }),
                d.PeerCount, crowd.Open(), qPrintable(TrackerStateName(d.Trackers.value(3).State)));

    // DetailsAsync: the default parts, then with trackers and peers.
    for (const int parts : {int(TorrentDetails::PiecePart | TorrentDetails::FilePart),
                            int(TorrentDetails::PiecePart | TorrentDetails::FilePart | TorrentDetails::TrackerPart |
                                TorrentDetails::PeerPart)}) {
        std::vector<double> wall;
        // Warm-up calls ahead of the first heap reading, so that buffers allocated once are not
        // taken for growth per call.
        for (int i = 0; i < 20; ++i) BlockOn(TorrentFront::TorrentDetailsAsync(manager, item, parts));
        const size_t heapBefore = SettledHeap();
        for (int i = 0; i < kRounds; ++i) {
            const auto t = std::chrono::steady_clock::now();
            BlockOn(TorrentFront::TorrentDetailsAsync(manager, item, parts));
            wall.push_back(WallMs(t));
        }
        const size_t heapAfter = SettledHeap();
        std::sort(wall.begin(), wall.end());
        // The median has a goal of 5 ms, while 1e9 leaves p99 without one, since the engine's own
        // work can delay a single call.
        Row(parts & TorrentDetails::PeerPart ? "DetailsAsync, all parts (wall)" : "DetailsAsync, pieces + files (wall)",
            wall, 5, 1e9);
        std::printf("%-46s %+lld bytes over %d calls (whole process)\n", "heap growth",
                    (long long)(heapAfter - heapBefore), kRounds);
    }

    {
        // The engine's own heap change over a while, without the window.
        const size_t before = SettledHeap();
        const auto t = std::chrono::steady_clock::now();
        while (WallMs(t) < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::printf("%-46s %+lld bytes over 2 s (whole process)\n", "heap change, no window",
                    (long long)(SettledHeap() - before));
    }
    auto* w = new DownloadDetailsWindow(&main, manager, item, nullptr);
    w->resize(820, 700);
    w->show();
    // Used for the labels only, so the order has to match the indexes of the window's tabs.
    const char* const tabs[] = {"Files", "Trackers", "Peers"};
    for (int tab = 0; tab < 3; ++tab) {
        w->Tabs->setCurrentIndex(tab);
        // Fetches the data of the newly chosen tab and lets the layout settle before measuring, so
        // the cost of first filling it stays out of the figures.
        for (int i = 0; i < 3; ++i) {
            w->Refresh();
            AwaitFetch(w);
        }
        QCoreApplication::processEvents();
        const size_t heapBefore = SettledHeap();
        // Covers the call and the continuation that applies the fetched details. The next refresh
        // starts after that has finished or timed out, so fetches do not overlap.
        const auto refresh = Measure([&](int) {
            w->Refresh();
            AwaitFetch(w);
        });
        const size_t heapAfter = SettledHeap();
        Row(qPrintable(QStringLiteral("torrent, %1 tab: refresh without paint").arg(QLatin1String(tabs[tab]))), refresh,
            4, 8);
        // repaint() paints before it returns, whereas update() would only queue a request and
        // leave nothing to measure.
        Row(qPrintable(QStringLiteral("torrent, %1 tab: window paint").arg(QLatin1String(tabs[tab]))),
            Measure([&](int) { w->repaint(); }), 4, 8);
        // A second batch, for the heap alone. Growth in the first batch that does not recur points
        // to caches filling up, while similar growth in both points to memory kept per refresh.
        // The second figure also takes in the paints just measured.
        for (int i = 0; i < kRounds; ++i) {
            w->Refresh();
            AwaitFetch(w);
        }
        std::printf("%-46s %+lld, then %+lld bytes over %d refreshes each (whole process)\n", "heap growth",
                    (long long)(heapAfter - heapBefore), (long long)(SettledHeap() - heapAfter), kRounds);
    }
    // Deleted while the item, the peers and the tracker server still exist.
    delete w;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // Recognised as the first argument only.
    const bool withTorrent = !(argc > 1 && qstrcmp(argv[1], "--no-torrent") == 0);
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
    // Copies the HTTP record and then clears its segments, because a media download keeps them per
    // stream.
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
    // Written before Load(), which is how the two downloads get into the manager without any
    // transfer being started for them here.
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(QList<DownloadRecord>{http, media}));
    AppSettings settings;
    settings.DownloadFolder = dir.path();
    EngineOptions engine;
    // Ties the torrent engine to the loopback interface, which is where PeerCrowd dials it.
    engine.TorrentLocalAddress = QStringLiteral("127.0.0.1");
    DownloadManager manager(settings, DefaultRunners(), EngineContext::Make(std::move(engine)));
    manager.Load();
    MainWindow main(manager);

    std::printf("details_bench: 820 x 700 offscreen, device pixel ratio %.0f, UI-thread CPU time, %d rounds\n\n",
                qApp->devicePixelRatio(), kRounds);
    for (const DownloadItemPtr& item : manager.Items()) {
        // Set by hand so that the window treats the item as active although nothing is being
        // transferred. It is taken back before the next item.
        item->Running = true;
        auto* w = new DownloadDetailsWindow(&main, manager, item, nullptr);
        w->resize(820, 700);
        w->show();
        w->Refresh();
        QCoreApplication::processEvents();
        const bool isMedia = item->Record.Kind == DownloadKind::Media;
        const size_t heapBefore = SettledHeap();
        // Moves the busy segments forward before every refresh, so the window has something new to
        // show each time. Over 200 rounds a segment gains 219,900 bytes, far less than it has
        // left, so none runs past its end.
        const auto refresh = Measure([&](int i) {
            {
                // The lock is held while the segments change and released before Refresh(), so the
                // refresh can take it itself.
                std::lock_guard guard(item->Lock);
                QList<Segment>& segs = isMedia ? *(*item->Record.MediaStreams)[0].Segments : *item->Record.Segments;
                for (Segment& s : segs)
                    if (s.Busy) s.Done += 1000 + i;
            }
            item->Downloaded += 32'000;
            w->Refresh();
        });
        const size_t heapAfter = SettledHeap();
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
    // One bit per piece, 64 to a word: piece 70 is bit 6 of word 1. The division drops the
    // remainder, hence the extra word, 1,563 in all.
    std::vector<std::uint64_t> words(100'000 / 64 + 1, 0);
    for (int i = 0; i < 100'000; ++i)
        if (rng() % 2) words[size_t(i) / 64] |= std::uint64_t(1) << (i % 64);
    SegmentMap map(18);
    map.resize(780, 18);
    map.show();
    map.SetPieces(words, 100'000);
    std::printf("\n%-46s %lld\n", "piece runs", (long long)map.DoneRanges().size());
    Row("pieces bar: runs found again (bits changed)", Measure([&](int i) {
            // Flips the first piece of a different word in each round, so the bits passed in
            // differ from the previous call's.
            words[size_t(i)] ^= 1;
            map.SetPieces(words, 100'000);
        }),
        0.5, 1);
    // Sized in device pixels and tagged with the ratio, so painting uses logical coordinates at
    // full resolution, as on a real screen.
    QImage img(map.size() * qApp->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(qApp->devicePixelRatio());
    Row("pieces bar: paint as pixel spans", Measure([&](int) { map.render(&img); }), 0.5, 1);
    // A range is given as fractions of the whole bar. One piece is about 0.008 pixels wide at 780
    // pixels, so the minimum of 1 keeps short runs visible. This row is a yardstick and has no
    // goal.
    Row("pieces bar: a rectangle per run (comparison)", Measure([&](int) {
            QPainter p(&img);
            const double w = map.width();
            for (const auto& [s, e] : map.DoneRanges())
                p.fillRect(QRectF(s * w, 0, std::max(1.0, (e - s) * w), 18), AppTheme::Accent);
        }),
        1e9, 1e9);

    // Runs last, as it raises the engine's connection limit and leaves a large torrent in the
    // manager.
    if (withTorrent) TorrentBench(main, manager, dir.path() + QStringLiteral("/torrent"));
    // Waits for the engine to stop before the window and the manager are destroyed at the end of
    // main.
    BlockOn(manager.ShutdownAsync());
    return 0;
}
