// The recognised-extensions setting and copied links: the first line of the
// input is the extension list, the rest the link.
#include "core/model/Errors.h"
#include "core/model/LinkParsing.h"

#include <cstdint>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf(u'\n');
    const QString extensions = newline < 0 ? input : input.left(newline);
    const QString url = newline < 0 ? QString() : input.mid(newline + 1);

    try {
        const QString normalized = FileRecognition::Normalize(extensions);
        if (FileRecognition::Normalize(normalized) != normalized) std::abort();
    } catch (const FormatError&) {
    }
    try {
        FileRecognition::MatchesUrl(url, extensions);
    } catch (const FormatError&) {
    }
    FileRecognition::MatchesUrl(url, QString()); // the default list is always valid
    FileRecognition::MatchesUrl(input, QString());
    return 0;
}
