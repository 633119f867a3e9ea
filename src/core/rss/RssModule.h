#pragma once

// Feeds' XML is read by a module of its own, libtarnfetch-rss.so (pugixml
// behind it), opened the first time a feed is read: a run without feeds never
// loads it. RssFeedParser::Parse decodes the body and hands it here.
//
// Threads: any; the reader keeps no state.

#include "core/rss/RssFeedParser.h"

#include <QByteArray>
#include <QList>

namespace Tarnfetch::Core {

class RssModule {
public:
    // The module's file name, found as the torrent engine's is.
    static constexpr const char* FileName = "libtarnfetch-rss.so";

    // The reader, loaded on first use. Throws IoError naming the cause when it
    // cannot be loaded.
    static RssModule& Get();
    // The module announces itself here as it is loaded (also when a program
    // links it directly, as the tests do).
    static void Provide(RssModule& module);

    virtual ~RssModule() = default;

    // The articles of a feed decoded to UTF-8, as RssFeedParser::Parse
    // describes them; FormatError when it is not well-formed XML.
    virtual QList<RssArticle> ReadFeed(const QByteArray& utf8) = 0;
};

} // namespace Tarnfetch::Core
