// Feeds arbitrary bytes to every reader of yt-dlp's JSON: the "-J" plan of
// the direct path, the single-video probe and one line of a list. Each may
// refuse the input with a JSON or format error, never crash; a plan it makes
// holds only plain file names.
#include "core/engine/EngineContext.h"
#include "core/media/MediaDownloader.h"
#include "core/media/MediaTools.h"
#include "core/model/Errors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        MediaTools::ParseMediaInfo(input);
    } catch (const JsonError&) {
    } catch (const FormatError&) {
    }
    MediaTools::Entry(input, 1, QStringLiteral("https://www.youtube.com/playlist?list=x"));
    MediaTools::Entry(input, 1, QStringLiteral("https://example.org/list"));

    static const auto engine = EngineContext::Make();
    static const auto settings = std::make_shared<const RunSettings>(RunSettings::From(AppSettings()));
    DownloadRecord record;
    record.Folder = QStringLiteral("/nonexistent-folder");
    DownloadItem item(record);
    MediaDownloader downloader(item, settings, *engine, {});
    try {
        const auto plan = downloader.PlanFromJson(input);
        if (plan) {
            for (const MediaStream& s : plan->Streams) {
                const QString name = s.FileName.value_or(QString());
                if (name.isEmpty() || name.contains(u'/') || name == u".." || plan->Streams.size() > 2) {
                    std::fprintf(stderr, "unsafe plan name: %s\n", qPrintable(name));
                    std::abort();
                }
            }
        }
    } catch (const JsonError&) {
    } catch (const FormatError&) {
    }
    return 0;
}
