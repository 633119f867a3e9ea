#pragma once

// Reading the head of an HTTP response: the header list and the typed values
// the engine relies on. Everything here parses outside input, so it is small,
// total (no input makes it throw) and fuzzed.

#include "core/model/DateTime.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

namespace Tarnfetch::Core {

// The headers of one response in arrival order; names compare without regard to case.
class HttpHeaders {
public:
    void Clear() { m_items.clear(); }
    // One raw header line as the server sent it (with or without the line break).
    void AddLine(const char* data, size_t size);
    void Add(QByteArray name, QByteArray value) { m_items.append({std::move(name), std::move(value)}); }
    // The first value of the header, trimmed.
    std::optional<QByteArray> Get(const char* name) const;
    const QList<std::pair<QByteArray, QByteArray>>& Items() const { return m_items; }

private:
    QList<std::pair<QByteArray, QByteArray>> m_items;
};

// "Content-Range: bytes first-last/total"; Total is -1 for "*".
struct ContentRange {
    qint64 First = -1;
    qint64 Last = -1;
    qint64 Total = -1;
};
std::optional<ContentRange> ParseContentRange(const QByteArray& value);

// A decimal length; none when it is not one.
std::optional<qint64> ParseContentLength(const QByteArray& value);

// An entity tag in header form ("xyz" or W/"xyz"); none when it is not one.
struct EntityTag {
    QByteArray Text;  // as sent, quotes and W/ included
    bool Weak = false;
};
std::optional<EntityTag> ParseEntityTag(const QByteArray& value);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) in UTC; none outside
// the years 1 to 9999, which a record cannot hold.
std::optional<DateTimeOffset> ParseHttpDate(const QByteArray& value);
// IMF-fixdate text of a UTC instant, for If-Range.
QByteArray FormatHttpDate(const DateTimeOffset& value);

// Retry-After in its delay form: whole seconds, at most 2147483647; none for a date or junk.
std::optional<qint32> ParseRetryAfterSeconds(const QByteArray& value);

// The media type of Content-Type without its parameters, letter case kept.
std::optional<QString> MediaTypeOf(const QByteArray& contentType);

// name with the extension of each content coding a Content-Encoding value
// names ("gzip" gives ".gz"), unless name already ends so: a coded body is
// saved as it came, under a name that says so. name for none or "identity".
QString WithCodingExtension(const QString& name, const std::optional<QByteArray>& contentEncoding);

// The file name a Content-Disposition header gives, or none.
std::optional<QString> FileNameFromContentDisposition(const QByteArray& value);

// The standard reason phrase of a status; empty for an unknown one.
QByteArray StandardReasonPhrase(int status);

// True for a valid header name (an RFC 9110 token).
bool IsHeaderToken(const QByteArray& name);
// True when text may go into a header value: no CR, LF or NUL.
bool IsSafeHeaderValue(const QByteArray& value);

} // namespace Tarnfetch::Core
