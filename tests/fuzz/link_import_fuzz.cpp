// Link text from the user or the clipboard: parsing never crashes, rejects
// bad patterns only with FormatError, and never returns a link twice.
#include "core/model/Errors.h"
#include "core/model/LinkParsing.h"

#include <QSet>
#include <cstdint>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const QStringList links = LinkImport::Parse(text);
        if (QSet<QString>(links.begin(), links.end()).size() != links.size()) std::abort();
    } catch (const FormatError&) {
    }
    try {
        if (RangePattern::Expand(text, RangePattern::MaxLinks).size() > RangePattern::MaxLinks) std::abort();
    } catch (const FormatError&) {
    }
    return 0;
}
