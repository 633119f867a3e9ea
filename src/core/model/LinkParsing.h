#pragma once

// Links out of free text, numbered link patterns, and the recognised file extensions.

#include <QList>
#include <QString>
#include <QStringList>

namespace Tarnfetch::Core {

class LinkImport {
public:
    // Every http, https and magnet link and every existing local .torrent path
    // in the text, ranges expanded, each once, in order. Throws FormatError.
    static QStringList Parse(const QString& text);
    static QString TrimPunctuation(const QString& link);
};

class RangePattern {
public:
    static constexpr int MaxLinks = 500;
    // Every non-blank line expanded, duplicates (ignoring case) dropped. Throws FormatError.
    static QStringList ExpandLines(const QStringList& lines);
    // One pattern expanded into at most limit links. Throws FormatError.
    static QStringList Expand(const QString& pattern, int limit);
};

class FileRecognition {
public:
    // Extensions in lower case without "*." or ".", each once; null text gives
    // the default list. Throws FormatError for an invalid entry.
    static QStringList Parse(const QString& text);
    static QString Normalize(const QString& text);
    static bool MatchesUrl(const QString& url, const QString& extensions);
};

// Whether a link from outside (the web interface, a feed) may be added: http, https and magnet only.
bool IsAddableWebLink(const QString& link);

} // namespace Tarnfetch::Core
