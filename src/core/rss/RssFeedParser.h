#pragma once

// Reads RSS 2.0 and Atom documents into articles, and the dates they carry.
// Pure functions over bytes already received, so they are fuzzed directly.
//
// The XML reader never expands an entity other than the five predefined ones
// and character references, and never reads anything outside the document:
// a DOCTYPE is skipped whole, so entity bombs and external entities stay
// literal text.

#include "core/model/DateTime.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace Tarnfetch::Core {

// One entry of a feed.
struct RssArticle {
    // The entry's title, trimmed; the link when the entry has no title element.
    QString Title;
    // The link to download, trimmed, never blank.
    QString Link;
    std::optional<DateTime> PublishedUtc;

    bool operator==(const RssArticle&) const = default;
};

class RssFeedParser {
public:
    // The articles of a feed body. contentType is the response's Content-Type
    // (its charset decides the decoding, else the XML declaration, else
    // UTF-8). A document without a root element gives no articles; a body
    // that is not well-formed XML throws FormatError.
    static QList<RssArticle> Parse(const QByteArray& body, const QByteArray& contentType = {});

    // The body as text, decoded by the declared character set.
    static QString Decode(const QByteArray& body, const QByteArray& contentType);

    // An RFC 822 date (RSS: "Tue, 10 Jun 2003 04:00:00 GMT", English month
    // and zone names whatever the user's locale) or an RFC 3339 one (Atom:
    // "2003-12-13T18:30:02Z"), in UTC. A date that names no zone is local
    // time. None when the text is neither.
    static std::optional<DateTime> ParseDate(const QString& text);
};

} // namespace Tarnfetch::Core
