// Fuzz target: the parsers of an HTTP response head (header lines and the
// typed values the engine reads from them).
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/http/HttpHeaders.h"

#include <cstddef>
#include <cstdint>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    HttpHeaders headers;
    for (const QByteArray& line : input.split('\n')) headers.AddLine(line.constData(), size_t(line.size()));
    (void)HttpDownloader::NameFromHeaders(headers);
    (void)FileNameFromContentDisposition(input);
    (void)ParseContentRange(input);
    (void)ParseContentLength(input);
    if (const auto tag = ParseEntityTag(input)) (void)tag->Weak;
    if (const auto date = ParseHttpDate(input)) (void)FormatHttpDate(*date);
    (void)ParseRetryAfterSeconds(input);
    (void)MediaTypeOf(input);
    (void)WithCodingExtension(QStringLiteral("f.bin"), input);
    (void)HttpDownloader::NameFromUrl(QString::fromUtf8(input));
    return 0;
}
