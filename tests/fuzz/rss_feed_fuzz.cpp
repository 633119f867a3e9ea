// Fuzz target: reading a feed body (decoding, XML, RSS and Atom entries)
// and the dates entries carry. The first line, when short, is the
// Content-Type the body came with.
#include "core/rss/RssFeedParser.h"
#include "core/model/Errors.h"

#include <cstddef>
#include <cstdint>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline >= 0 && newline < 80 ? input.left(newline) : QByteArray();
    const QByteArray body = newline >= 0 && newline < 80 ? input.mid(newline + 1) : input;
    try {
        for (const RssArticle& a : RssFeedParser::Parse(body, contentType))
            if (a.Link.trimmed().isEmpty() || a.Link != a.Link.trimmed()) __builtin_trap();
    } catch (const FormatError&) {
    }
    (void)RssFeedParser::ParseDate(QString::fromUtf8(input.left(200)));
    return 0;
}
