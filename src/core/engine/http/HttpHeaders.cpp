/*
 * Turns the raw bytes of a response head into values the engine can use, and checks or formats a
 * few that go the other way. AddLine collects header lines into one list, Get finds a value in it,
 * and the free functions parse such a value on their own, sharing no state. A parser answers none
 * for input it cannot read, not a partial result. The helpers for token characters, digits and
 * charsets hold the strict rules the parsers share. File names get more tolerance: several
 * encodings are tried in turn before the answer is none.
 */
#include "core/engine/http/HttpHeaders.h"

#include <QStringDecoder>
#include <QStringList>
#include <curl/curl.h>
#include <ctime>
#include <limits>

namespace Tarnfetch::Core {
namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

// Takes an unsigned byte, so that those from 128 up count as above 126 and are refused along with
// controls, space and DEL. The apostrophe, % and * pass, which lets a whole filename* value be
// read as one token.
bool IsTokenChar(unsigned char c)
{
    if (c <= 32 || c >= 127) return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
        return false;
    default:
        return true;
    }
}

// Reads the digits from index from up to, but not including, to. An empty span, a sign, a space or
// a number beyond qint64 fails, and out is written only on success.
bool ParseDigits(const QByteArray& s, qint64 from, qint64 to, qint64& out)
{
    if (from >= to) return false;
    qint64 v = 0;
    for (qint64 i = from; i < to; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        // Tested before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a digit 7 still fits and gives the largest qint64; for an 8 the limit
        // drops to 922337203685477579, so the number is refused.
        if (v > (std::numeric_limits<qint64>::max() - (c - '0')) / 10) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Decodes bytes in the named charset; none when the charset is unknown.
std::optional<QString> DecodeCharset(const QByteArray& charset, const QByteArray& bytes)
{
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) return std::nullopt;
    QString text = decoder.decode(bytes);
    // Text with decoding errors is dropped, so that the file name search can go on to its next
    // source instead of keeping replacement characters.
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Gives bytes, not text, since one character may span several escapes: "%C3%A9" becomes C3 (12 *
// 16 + 3) and A9, which only the charset turns into a letter. One bad escape fails the whole
// value.
std::optional<QByteArray> PercentDecode(const QByteArray& s)
{
    QByteArray out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != '%') { out.append(s[i]); continue; }
        // Both hex digits must exist before they are read; a value ending in "%4" stops here.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = QByteArray("0123456789abcdef").indexOf(char(std::tolower(static_cast<unsigned char>(s[i + 1]))));
        const int lo = QByteArray("0123456789abcdef").indexOf(char(std::tolower(static_cast<unsigned char>(s[i + 2]))));
        if (hi < 0 || lo < 0) return std::nullopt;
        out.append(char(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// RFC 8187: charset'language'percent-encoded.
std::optional<QString> DecodeExtValue(const QByteArray& value)
{
    // The charset must not be empty, while the language between the quotes may be and is ignored:
    // UTF-8'en'a%20b gives "a b".
    const qsizetype q1 = value.indexOf('\'');
    if (q1 <= 0) return std::nullopt;
    const qsizetype q2 = value.indexOf('\'', q1 + 1);
    if (q2 < 0) return std::nullopt;
    const auto bytes = PercentDecode(value.mid(q2 + 1));
    if (!bytes) return std::nullopt;
    return DecodeCharset(value.left(q1), *bytes);
}

// One RFC 2047 encoded word with the B encoding: =?charset?B?data?=
std::optional<QString> DecodeEncodedWordB(const QByteArray& word)
{
    if (!word.startsWith("=?") || !word.endsWith("?=") || word.size() < 8) return std::nullopt;
    const QByteArray inner = word.mid(2, word.size() - 4);
    const QList<QByteArray> parts = inner.split('?');
    if (parts.size() != 3 || parts[0].isEmpty()) return std::nullopt;
    if (parts[1] != "B" && parts[1] != "b") return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(parts[2], QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return DecodeCharset(parts[0], *decoded);
}

QString TextOfHeaderBytes(const QByteArray& bytes)
{
    // UTF-8 goes first because it can fail: a byte E9 followed by an ASCII letter is no valid
    // sequence. Latin-1 gives every byte a character, so it has to be the last resort.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError()) return text;
    return QString::fromLatin1(bytes);
}

bool IsBlank(const QString& s) { return s.trimmed().isEmpty(); }

} // namespace

void HttpHeaders::AddLine(const char* data, size_t size)
{
    QByteArray line(data, qsizetype(size));
    while (!line.isEmpty() && (line.back() == '\n' || line.back() == '\r')) line.chop(1);
    // Cuts at the first colon, so a value may hold more of them, as a link does. The blank line
    // that ends a head has none and is passed over.
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return;
    QByteArray name = line.left(colon).trimmed();
    // Also keeps out a status line whose reason phrase holds a colon, as the text before it
    // contains a slash and spaces.
    if (!IsHeaderToken(name)) return;
    m_items.append({std::move(name), line.mid(colon + 1).trimmed()});
}

// Later values of a repeated header can be reached only through Items. The trimming happened in
// AddLine; a value stored with Add comes back exactly as it was given.
std::optional<QByteArray> HttpHeaders::Get(const char* name) const
{
    for (const auto& [n, v] : m_items)
        if (qstricmp(n.constData(), name) == 0) return v;
    return std::nullopt;
}

std::optional<ContentRange> ParseContentRange(const QByteArray& raw)
{
    const QByteArray value = raw.trimmed();
    // Range units are case-insensitive: "Bytes" is the same unit.
    if (value.left(5).compare("bytes", Qt::CaseInsensitive) != 0) return std::nullopt;
    qsizetype i = 5;
    // A space or tab must follow the unit, so "bytes=0-499" and longer unit names are refused.
    if (i >= value.size() || !IsOws(value[i])) return std::nullopt;
    while (i < value.size() && IsOws(value[i])) ++i;
    const qsizetype slash = value.indexOf('/', i);
    if (slash < 0) return std::nullopt;
    ContentRange r;
    const QByteArray total = value.mid(slash + 1).trimmed();
    if (total != "*" && !ParseDigits(total, 0, total.size(), r.Total)) return std::nullopt;
    const QByteArray range = value.mid(i, slash - i).trimmed();
    if (range == "*") return r.Total >= 0 ? std::optional<ContentRange>(r) : std::nullopt;
    const qsizetype dash = range.indexOf('-');
    if (dash < 0 || !ParseDigits(range, 0, dash, r.First) || !ParseDigits(range, dash + 1, range.size(), r.Last))
        return std::nullopt;
    // Last is inclusive, so a file of 500 bytes ends at 499 and "bytes 0-500/500" is refused. With
    // an unknown total only the order of the two positions can be checked.
    if (r.Last < r.First || (r.Total >= 0 && r.Last >= r.Total)) return std::nullopt;
    return r;
}

// Only digits are accepted, so an empty value, "-1" and a joined "5, 5" give none.
std::optional<qint64> ParseContentLength(const QByteArray& raw)
{
    const QByteArray value = raw.trimmed();
    qint64 v = 0;
    if (!ParseDigits(value, 0, value.size(), v)) return std::nullopt;
    return v;
}

std::optional<EntityTag> ParseEntityTag(const QByteArray& raw)
{
    const QByteArray value = raw.trimmed();
    EntityTag tag;
    qsizetype i = 0;
    if (value.startsWith("W/")) { tag.Weak = true; i = 2; }
    // Two characters are needed after the optional W/, or a single quote mark would count as both
    // the opening and the closing one. The empty tag "" is valid.
    if (value.size() - i < 2 || value[i] != '"' || value.back() != '"') return std::nullopt;
    for (qsizetype k = i + 1; k < value.size() - 1; ++k) {
        const unsigned char c = static_cast<unsigned char>(value[k]);
        if (c == '"' || c < 0x21 || c == 0x7f) return std::nullopt;
    }
    tag.Text = value;
    return tag;
}

std::optional<DateTimeOffset> ParseHttpDate(const QByteArray& raw)
{
    const QByteArray value = raw.trimmed();
    if (value.isEmpty()) return std::nullopt;
    const time_t t = curl_getdate(value.constData(), nullptr);
    // The error mark is itself a time, one second before 1970 began, so that instant counts as
    // unreadable too.
    if (t == time_t(-1)) return std::nullopt;
    // A date the list cannot store (years 1 to 9999) is as unreadable as any other.
    constexpr qint64 First = -UnixEpochTicks / TicksPerSecond;
    // The bounds are in seconds, so the range is checked before the multiplication below, which
    // then stays between 0 and MaxTicks and cannot overflow.
    constexpr qint64 Last = (MaxTicks - UnixEpochTicks) / TicksPerSecond;
    if (qint64(t) < First || qint64(t) > Last) return std::nullopt;
    return DateTimeOffset{UnixEpochTicks + qint64(t) * TicksPerSecond, 0};
}

// The day and month names come from fixed tables because HTTP wants them in English whatever the
// locale. Fractions of a second are lost, as the format has no place for them. The Unix epoch
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
QByteArray FormatHttpDate(const DateTimeOffset& value)
{
    const qint64 secs = (value.UtcTicks() - UnixEpochTicks) / TicksPerSecond;
    const time_t t = time_t(secs);
    struct tm tm {};
    gmtime_r(&t, &tm);
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[tm.tm_wday], tm.tm_mday,
                  Months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return QByteArray(buf);
}

std::optional<qint32> ParseRetryAfterSeconds(const QByteArray& raw)
{
    const QByteArray value = raw.trimmed();
    if (value.isEmpty()) return std::nullopt;
    qint64 v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops growing once past the limit but goes on checking digits, so a long number is
        // capped and not rejected. For "99999999999" v stays at 9999999999 after ten digits, and
        // the result is 2147483647.
        if (v < std::numeric_limits<qint32>::max()) v = v * 10 + (c - '0');
    }
    return qint32(std::min<qint64>(v, std::numeric_limits<qint32>::max()));
}

std::optional<QString> MediaTypeOf(const QByteArray& contentType)
{
    const qsizetype semi = contentType.indexOf(';');
    const QByteArray type = (semi < 0 ? contentType : contentType.left(semi)).trimmed();
    const qsizetype slash = type.indexOf('/');
    // Both sides of the slash must have text. A second slash ends up in the subtype and fails the
    // token check below.
    if (slash <= 0 || slash == type.size() - 1) return std::nullopt;
    if (!IsHeaderToken(type.left(slash)) || !IsHeaderToken(type.mid(slash + 1))) return std::nullopt;
    return QString::fromLatin1(type);
}

QString WithCodingExtension(const QString& name, const std::optional<QByteArray>& contentEncoding)
{
    if (!contentEncoding) return name;
    struct Coding {
        const char* Name;
        const char* Extension;
        // Names that already say it: a gzipped tar or SVG comes as it is meant to be kept.
        const char* Also[2];
    };
    static const Coding Known[] = {
        {"gzip", ".gz", {".tgz", ".svgz"}}, {"x-gzip", ".gz", {".tgz", ".svgz"}}, {"br", ".br", {}},
        {"zstd", ".zst", {".tzst"}},        {"deflate", ".zz", {}},               {"compress", ".Z", {".taz"}},
        {"x-compress", ".Z", {".taz"}},
    };
    QString out = name;
    // Codings are listed in the order they were applied, so extensions follow the same order.
    for (const QByteArray& raw : contentEncoding->split(',')) {
        const QByteArray coding = raw.trimmed().toLower();
        // The coding may become part of a file name, so anything but a token is skipped; this
        // keeps slashes and spaces out of the extension.
        if (coding.isEmpty() || coding == "identity" || !IsHeaderToken(coding)) continue;
        // A coding missing from the table gives its own name as the extension. With "gzip, br" the
        // name "a.tar" becomes "a.tar.gz.br", while "a.tgz" under "gzip" stays as it is.
        QString extension = u'.' + QString::fromLatin1(coding);
        QStringList endings;
        for (const Coding& c : Known) {
            if (coding != c.Name) continue;
            extension = QString::fromLatin1(c.Extension);
            for (const char* also : c.Also)
                if (also) endings << QString::fromLatin1(also);
        }
        endings << extension;
        bool said = false;
        for (const QString& e : std::as_const(endings)) said = said || out.endsWith(e, Qt::CaseInsensitive);
        if (!said) out += extension;
    }
    return out;
}

// Scans the whole value before choosing a name, so a syntax error in any parameter gives none even
// if a file name came earlier. A semicolon at the end is allowed.
std::optional<QString> FileNameFromContentDisposition(const QByteArray& value)
{
    // disposition-type *( ";" name [ "=" ( token | quoted-string ) ] ); the
    // first parameter of each name counts, a quoted value keeps its quotes.
    const qsizetype n = value.size();
    qsizetype i = 0;
    auto skipOws = [&] { while (i < n && IsOws(value[i])) ++i; };
    auto readToken = [&] {
        const qsizetype from = i;
        while (i < n && IsTokenChar(static_cast<unsigned char>(value[i]))) ++i;
        return value.mid(from, i - from);
    };
    skipOws();
    if (readToken().isEmpty()) return std::nullopt;
    std::optional<QByteArray> plain, extended;
    for (;;) {
        skipOws();
        if (i >= n) break;
        if (value[i] != ';') return std::nullopt;
        ++i;
        skipOws();
        if (i >= n) break;
        const QByteArray name = readToken();
        if (name.isEmpty()) return std::nullopt;
        skipOws();
        QByteArray param;
        if (i < n && value[i] == '=') {
            ++i;
            skipOws();
            if (i < n && value[i] == '"') {
                const qsizetype from = i++;
                bool closed = false;
                while (i < n) {
                    // Steps over the escaped character too, so that \" does not end the string.
                    if (value[i] == '\\' && i + 1 < n) { i += 2; continue; }
                    if (value[i] == '"') { closed = true; ++i; break; }
                    ++i;
                }
                if (!closed) return std::nullopt;
                param = value.mid(from, i - from);
            } else {
                param = readToken();
                if (param.isEmpty()) return std::nullopt;
            }
        }
        if (!plain && qstricmp(name.constData(), "filename") == 0) plain = param;
        else if (!extended && qstricmp(name.constData(), "filename*") == 0) extended = param;
    }
    std::optional<QString> name;
    // The extended form wins wherever it stands in the header, as it names its charset. If it
    // cannot be decoded, the plain one is used.
    if (extended) name = DecodeExtValue(*extended);
    if (!name && plain) {
        const QByteArray& p = *plain;
        // An encoded word is looked for only inside quotes, which is why the scan kept them; as a
        // bare token it could not get here, since ? and = are no token characters.
        if (p.size() >= 2 && p.front() == '"' && p.back() == '"')
            name = DecodeEncodedWordB(p.mid(1, p.size() - 2));
        if (!name) name = TextOfHeaderBytes(p);
    }
    if (!name || IsBlank(*name)) return std::nullopt;
    QString s = name->trimmed();
    while (!s.isEmpty() && s.front() == u'"') s.remove(0, 1);
    while (!s.isEmpty() && s.back() == u'"') s.chop(1);
    // Blanks inside the quotes show only now that the quotes are gone, so the name is trimmed and
    // tested for emptiness a second time.
    s = s.trimmed();
    if (s.isEmpty()) return std::nullopt;
    return s;
}

// A status without an entry, 418 for one, gives an empty text, so a message built from this must
// also read well without a phrase.
QByteArray StandardReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-Uri Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "Http Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

bool IsHeaderToken(const QByteArray& name)
{
    if (name.isEmpty()) return false;
    for (char c : name)
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// A line break would end the header and begin another one, and a NUL would cut the text short
// where it is handled as a C string. An empty value passes.
bool IsSafeHeaderValue(const QByteArray& value)
{
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

} // namespace Tarnfetch::Core
