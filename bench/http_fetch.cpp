// A headless driver of the HTTP engine for whole-program comparisons:
//   http_fetch URL CONNECTIONS OUTPUT_FOLDER
// probes the link, runs the segmented (or single) transfer and publishes the
// file, then prints one JSON line: bytes, seconds, CPU seconds, peak memory.

#include "core/engine/ErrorText.h"
#include "core/engine/EngineContext.h"
#include "core/engine/http/HttpDownloader.h"

#include <QDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using namespace Tarnfetch::Core;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL CONNECTIONS OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const int connections = std::atoi(argv[2]);
    const auto start = std::chrono::steady_clock::now();

    DownloadItem item{DownloadRecord{}};
    item.Record.Url = QString::fromUtf8(argv[1]);
    item.Record.Folder = QDir(QString::fromLocal8Bit(argv[3])).absolutePath();
    item.Record.Resumable = true;
    item.Record.Connections = connections;
    EngineContext engine;
    HttpDownloader d(engine);
    d.Item = &item;
    d.Record = &item.Record;
    AppSettings settings;
    settings.SmartConnections = false;  // the count on the command line holds
    d.Settings = std::make_shared<const RunSettings>(RunSettings::From(settings));
    try {
        d.RunAsync();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", ErrorText(e).toLocal8Bit().constData());
        return 1;
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("{\"bytes\":%lld,\"seconds\":%.3f,\"cpu_seconds\":%.3f,\"peak_rss_kib\":%ld,\"file\":\"%s\"}\n",
                static_cast<long long>(item.Record.TotalSize), seconds, cpu, ru.ru_maxrss,
                item.Record.FileName.value_or(QString()).toUtf8().constData());
    return 0;
}
