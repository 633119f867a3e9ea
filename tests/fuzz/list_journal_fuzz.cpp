// Feeds arbitrary bytes as the entries of the download list's journal. The
// reader must stop at what it cannot use, never throw, and whatever it reads
// must write back to entries that read the same again.
#include "core/engine/storage/ListJournal.h"
#include "core/model/JsonContext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QByteArray list = "[]";
    const QByteArray journal = ListJournal::Header(list) + QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<ListChange> changes = ListJournal::Decode(journal, list);
    QByteArray again = ListJournal::Header(list);
    for (const ListChange& change : changes) again += ListJournal::Encode(change);
    const QList<ListChange> reread = ListJournal::Decode(again, list);
    bool same = reread.size() == changes.size();
    for (qsizetype i = 0; same && i < changes.size(); ++i) {
        same = reread[i].Id == changes[i].Id && reread[i].Record.has_value() == changes[i].Record.has_value();
        if (same && changes[i].Record)
            same = JsonContext::Serialize(QList<DownloadRecord>{*reread[i].Record})
                == JsonContext::Serialize(QList<DownloadRecord>{*changes[i].Record});
    }
    if (!same) {
        std::fprintf(stderr, "the journal read back differently\n");
        std::abort();
    }
    return 0;
}
