/*
 * Reads JSON by moving one cursor, m_p, forward over the caller's bytes, which must outlive the
 * reader; no tree is built. A caller brackets the text with BeginRoot and EndRoot, opens a
 * container, then loops on NextMember or NextElement and reads or skips exactly one value per
 * turn. Peek skips white space and shows the next byte, and the typed reads decide on that byte.
 * Strings take a quick path when they are plain ASCII and a decoding path otherwise, while numbers
 * share one scanner. Errors report the position of m_p, so several methods move it back to the
 * start of the value before failing.
 */
#include "core/model/JsonReader.h"

#include "core/model/Errors.h"
#include "core/model/JsonDateTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Tarnfetch::Core {
namespace {

inline bool IsWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// First byte at or after p that ends a plain ASCII run inside a string: the
// closing quote, a backslash, a control character or a non-ASCII byte.
inline const char* ScanPlain(const char* p, const char* end)
{
#ifdef __SSE2__
    // Whole blocks only, so no load reads past end. The loop below finishes the tail and must stop
    // on the same bytes as this one.
    while (end - p >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)); // also every byte >= 0x80
        m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
        // The lowest set bit is the earliest stopping byte: for ab"c the quote sets bit 2 and the
        // result is p + 2.
        if (const unsigned mask = unsigned(_mm_movemask_epi8(m))) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    // Reaching end is a valid result, so callers compare with end before they look at the byte.
    return p;
}

inline int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a real code point, no surrogate and nothing above 0x10FFFF; Escape and DecodeUtf8 return
// U+FFFD instead of such values. Example: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Copies ASCII bytes as UTF-16 units; returns the end of the output.
char16_t* Widen(char16_t* out, const char* from, const char* to)
{
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero bytes turns each byte into a little-endian 16-bit unit. Sixteen bytes
    // give exactly sixteen units, so nothing is written beyond the space the input length calls
    // for.
    for (; to - from >= 16; from += 16, out += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(b, zero));
    }
#endif
    while (from < to) *out++ = char16_t(static_cast<unsigned char>(*from++));
    return out;
}

// Decodes one UTF-8 sequence at p (p < end, *p >= 0x80). A malformed
// sequence yields U+FFFD, sets replaced and consumes its maximal valid
// prefix, or one byte.
char32_t DecodeUtf8(const char*& p, const char* end, bool& replaced)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t left = std::size_t(end - p);
    const unsigned char b0 = u[0];
    int len;
    char32_t c;
    // Bounds for the second byte only. The lead bytes E0, ED, F0 and F4 narrow them, which shuts
    // out overlong forms, surrogates and values above 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, or a lead byte that no valid sequence uses, is replaced alone
        // so that decoding resumes at the very next byte.
        ++p;
        replaced = true;
        return 0xFFFD;
    }
    for (int i = 1; i < len; ++i) {
        // Stops before the offending byte, which is then read afresh. For E2 82 41 the loop fails
        // at i = 2, consumes two bytes, and 41 remains as the letter A.
        if (std::size_t(i) >= left || u[i] < lo || u[i] > hi) {
            p += i;
            replaced = true;
            return 0xFFFD;
        }
        // From the third byte on, the ordinary continuation range applies.
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (u[i] & 0x3F);
    }
    p += len;
    return c;
}

} // namespace

JsonReader::JsonReader(QByteArrayView utf8)
    : m_begin(utf8.data()), m_p(utf8.data()), m_end(utf8.data() + utf8.size())
{
    // A null view gets a real empty text, so the pointer comparisons and differences elsewhere
    // need no null case.
    if (!m_begin) m_begin = m_p = m_end = "";
}

// The position comes from m_p as it stands, so a caller that wants to point at the start of a
// value has to restore m_p before calling.
void JsonReader::Fail(const char* what) const
{
    throw JsonError(QStringLiteral("Invalid JSON at byte %1: %2.").arg(m_p - m_begin).arg(QLatin1StringView(what)));
}

void JsonReader::SkipWhiteSpaceRun()
{
#ifdef __SSE2__
    while (m_end - m_p >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p));
        __m128i m = _mm_cmpeq_epi8(b, _mm_set1_epi8(' '));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('\n')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('\t')));
        // movemask fills only the low 16 bits. Without the 0xFFFF the inverted upper bits would
        // make every block look as if it held other text.
        const unsigned other = ~unsigned(_mm_movemask_epi8(m)) & 0xFFFF;
        if (other) {
            m_p += __builtin_ctz(other);
            return;
        }
        m_p += 16;
    }
#endif
    while (m_p < m_end && IsWhiteSpace(*m_p)) ++m_p;
}

void JsonReader::BeginRoot()
{
    // Files read as UTF-8 text lose a leading byte-order mark; so does this.
    if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0) m_p += 3;
    SkipWhiteSpace();
    if (m_p == m_end) Fail("the text is empty");
}

void JsonReader::EndRoot()
{
    SkipWhiteSpace();
    if (m_p != m_end) Fail("unexpected text after the root value");
}

void JsonReader::BeginWithinArray(qsizetype at)
{
    // An offset outside the text is pulled to its nearest end; at the far end the next read fails
    // in the usual way.
    m_p = m_begin + std::clamp<qsizetype>(at, 0, m_end - m_begin);
    // The root array counts as already open, so its closing bracket takes the depth back to zero
    // and the nesting limit counts as it does from the root.
    m_depth = 1;
}

void JsonReader::Literal(const char* word, std::size_t n)
{
    // The length is checked first so that memcmp stays inside the text. What follows the word is
    // not looked at: the x of nullx is refused by the next NextMember, NextElement or EndRoot.
    if (std::size_t(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0) Fail("invalid literal");
    m_p += n;
}

JsonReader::ValueKind JsonReader::NextKind()
{
    // Only one byte is judged, so a kind is no promise that the value is well formed; the read
    // that follows checks the rest.
    switch (Peek()) {
    case '{': return ValueKind::Object;
    case '[': return ValueKind::Array;
    case '"': return ValueKind::String;
    case 't': return ValueKind::True;
    case 'f': return ValueKind::False;
    case 'n': return ValueKind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return ValueKind::Number;
    default: return ValueKind::Invalid;
    }
}

bool JsonReader::TryNull()
{
    if (Peek() != 'n') return false;
    Literal("null", 4);
    return true;
}

void JsonReader::Enter()
{
    // Depth 64 is still accepted. The limit also bounds the recursion of SkipValue, which enters
    // every container through here.
    if (++m_depth > MaxDepth) Fail("nesting is deeper than 64 levels");
    ++m_p;
}

void JsonReader::BeginObject()
{
    if (Peek() != '{') Fail("an object was expected");
    Enter();
}

void JsonReader::BeginArray()
{
    if (Peek() != '[') Fail("an array was expected");
    Enter();
}

// Pass true on the first call for an object and false afterwards; that decides whether a comma is
// required or refused. On success the cursor stands at the opening quote of the name, which
// SkipValue relies on when it calls SkipString directly.
bool JsonReader::NextMember(bool first)
{
    const char c = Peek();
    if (c == '}') {
        ++m_p;
        --m_depth;
        return false;
    }
    if (!first) {
        if (c != ',') Fail("a comma or '}' was expected");
        ++m_p;
        // '}' here would be a trailing comma.
        if (Peek() != '"') Fail("a member name was expected");
    } else if (c != '"') {
        Fail("a member name or '}' was expected");
    }
    return true;
}

bool JsonReader::NextElement(bool first)
{
    const char c = Peek();
    if (c == ']') {
        ++m_p;
        --m_depth;
        return false;
    }
    if (!first) {
        if (c != ',') Fail("a comma or ']' was expected");
        ++m_p;
        // The bracket was ruled out above only before the comma, so it is tested again after it.
        if (Peek() == ']') Fail("trailing comma");
    }
    return true;
}

void JsonReader::Colon()
{
    if (Peek() != ':') Fail("a colon was expected");
    ++m_p;
}

std::string_view JsonReader::MemberName()
{
    // Colon moves the cursor but leaves m_utf8 alone, so the view is still good when it is
    // returned.
    const std::string_view name = Utf8String();
    Colon();
    return name;
}

QString JsonReader::MemberKey()
{
    QString key = String();
    Colon();
    return key;
}

std::string_view JsonReader::Utf8String()
{
    if (Peek() != '"') Fail("a string was expected");
    const char* start = ++m_p;
    const char* q = ScanPlain(start, m_end);
    // No copy is made here: the view points into the input itself, and only the path below uses
    // m_utf8.
    if (q < m_end && *q == '"') {
        m_p = q + 1;
        return {start, std::size_t(q - start)};
    }
    // Names, enumeration names and date-times rarely hold escapes or
    // non-ASCII; this path favours simplicity.
    m_utf8.assign(start, q);
    m_p = q;
    for (;;) {
        if (m_p >= m_end) Fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(*m_p);
        if (c == '"') {
            ++m_p;
            return m_utf8;
        }
        if (c < 0x20) Fail("a control character inside a string");
        if (c == '\\') {
            // Escape advances m_p itself, as DecodeUtf8 does below, so each turn of the loop
            // consumes at least one byte.
            AppendUtf8(m_utf8, Escape());
        } else if (c >= 0x80) {
            AppendUtf8(m_utf8, DecodeUtf8(m_p, m_end, m_replaced));
        } else {
            const char* run = ScanPlain(m_p, m_end);
            m_utf8.append(m_p, run);
            m_p = run;
        }
    }
}

char32_t JsonReader::Escape()
{
    // Expects m_p at the backslash and leaves it behind the whole escape, including the second
    // half of a surrogate pair.
    if (m_end - m_p < 2) Fail("unterminated string");
    const char e = m_p[1];
    m_p += 2;
    switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    // Moves back so that the error names the position of the backslash.
    default: m_p -= 2; Fail("invalid escape");
    }
    const auto hex4 = [this](const char* h) {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = HexValue(h[i]);
            if (d < 0) Fail("invalid \\u escape");
            v = v * 16 + d;
        }
        return char32_t(v);
    };
    if (m_end - m_p < 4) Fail("invalid \\u escape");
    const char32_t unit = hex4(m_p);
    m_p += 4;
    // A low half with no high half before it stands for no character.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        m_replaced = true;
        return 0xFFFD;
    }
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    // A high surrogate needs its low half next; a lone half is no character.
    if (m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
        // The second escape is only inspected here. If it is no low half it stays unread and is
        // decoded as a character of its own.
        const char32_t low = hex4(m_p + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            m_p += 6;
            // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    m_replaced = true;
    return 0xFFFD;
}

// A null string means there is nothing to share.
QString JsonReader::String() { return String(QString()); }

QString JsonReader::String(const QString& same)
{
    if (Peek() != '"') Fail("a string was expected");
    const char* start = ++m_p;
    const char* q = ScanPlain(start, m_end);
    if (q < m_end && *q == '"') {
        m_p = q + 1;
        // A null QString compares equal to an empty text, so without the isNull test an empty JSON
        // string would come back as null instead of empty.
        if (!same.isNull() && same == QLatin1StringView(start, q - start)) return same;
        return QString::fromLatin1(start, q - start);
    }
    // Find the closing quote first: the text never has more UTF-16 units
    // than bytes, so it can be decoded straight into its final storage.
    const char* close = q;
    for (;;) {
        if (close >= m_end) Fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(*close);
        if (c == '"') break;
        // Steps over the escaped character as well, so that \" does not end the string. A
        // backslash at the very end carries close past m_end, which the test at the top of the
        // loop catches.
        if (c == '\\') close += 2;
        else if (c >= 0x80) ++close;
        else if (c < 0x20) {
            m_p = close;
            Fail("a control character inside a string");
        }
        close = ScanPlain(close, m_end);
    }
    QString out(close - start, Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    o = Widen(o, start, q);
    m_p = q;
    while (m_p < close) {
        const unsigned char c = static_cast<unsigned char>(*m_p);
        char32_t u;
        if (c == '\\') {
            u = Escape();
        } else if (c >= 0x80) {
            u = DecodeUtf8(m_p, close, m_replaced);
        } else {
            const char* run = ScanPlain(m_p, close);
            o = Widen(o, m_p, run);
            m_p = run;
            continue;
        }
        // UTF-16 holds larger code points as two units: 0x1F600 less 0x10000 is 0xF600, giving
        // D83D and DE00.
        if (u < 0x10000) {
            *o++ = char16_t(u);
        } else {
            *o++ = char16_t(0xD800 + ((u - 0x10000) >> 10));
            *o++ = char16_t(0xDC00 + ((u - 0x10000) & 0x3FF));
        }
    }
    ++m_p; // the closing quote
    out.truncate(o - reinterpret_cast<char16_t*>(out.data()));
    // Here the comparison can only follow the decoding, so a match drops the new storage in favour
    // of the shared one.
    if (!same.isNull() && out == same) return same;
    return out;
}

void JsonReader::SkipString()
{
    // The caller has already seen the opening quote at m_p; it is stepped over unchecked.
    ++m_p;
    for (;;) {
        const char* q = ScanPlain(m_p, m_end);
        if (q >= m_end) Fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(*q);
        m_p = q + 1;
        if (c == '"') return;
        if (c < 0x20) {
            m_p = q;
            Fail("a control character inside a string");
        }
        if (c == '\\') {
            if (m_p >= m_end) Fail("unterminated string");
            const char e = *m_p++;
            if (e == 'u') {
                if (m_end - m_p < 4) Fail("invalid \\u escape");
                for (int i = 0; i < 4; ++i)
                    if (HexValue(m_p[i]) < 0) Fail("invalid \\u escape");
                // Surrogate halves are not paired up here, and m_replaced stays as it was, since
                // no text is produced.
                m_p += 4;
            } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                Fail("invalid escape");
            }
        }
        // Bytes from 0x80 need no check here: a value that is skipped is never decoded.
    }
}

// Checks the grammar and notes the integer value, if there is one. The cursor ends behind the
// number, and Begin and End let the callers convert the text again or go back to it.
JsonReader::Number JsonReader::ScanNumber()
{
    SkipWhiteSpace();
    Number n{m_p, m_p, false, true, false, 0};
    const char* p = m_p;
    if (p < m_end && *p == '-') {
        n.Negative = true;
        ++p;
    }
    if (p >= m_end || *p < '0' || *p > '9') Fail("a number was expected");
    // A leading zero stands alone. In 01 the scan stops before the 1, which the next structural
    // check then refuses.
    if (*p == '0') {
        ++p;
    } else {
        const char* digits = p;
        while (p < m_end && *p >= '0' && *p <= '9') ++p;
        // Twenty digits or more never fit in 64 signed bits (no leading zeros here).
        if (p - digits > 19) {
            n.Overflow = true;
        } else {
            quint64 v = 0;
            // Cannot wrap: the largest 19-digit number, 9999999999999999999, is below 2^64.
            // Whether it fits a signed type is decided in Integer.
            for (const char* d = digits; d < p; ++d) v = v * 10 + unsigned(*d - '0');
            n.Magnitude = v;
        }
    }
    if (p < m_end && *p == '.') {
        n.Integral = false;
        ++p;
        if (p >= m_end || *p < '0' || *p > '9') Fail("a digit was expected after the decimal point");
        while (p < m_end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < m_end && (*p == 'e' || *p == 'E')) {
        n.Integral = false;
        ++p;
        if (p < m_end && (*p == '+' || *p == '-')) ++p;
        if (p >= m_end || *p < '0' || *p > '9') Fail("a digit was expected in the exponent");
        while (p < m_end && *p >= '0' && *p <= '9') ++p;
    }
    n.End = m_p = p;
    return n;
}

qint64 JsonReader::Integer(qint64 min, qint64 max)
{
    const char c = Peek();
    if (c != '-' && (c < '0' || c > '9')) Fail("a number was expected");
    const Number n = ScanNumber();
    // Judged by spelling, not by value: 1.0 and 1e3 are refused too.
    if (!n.Integral) {
        m_p = n.Begin;
        Fail("an integer was expected");
    }
    // The magnitude allowed below zero is one larger than above. Adding 1 before negating avoids
    // overflow at the smallest qint64: for 32 bits it gives 2147483647 + 1 = 2147483648.
    const quint64 limit = n.Negative ? quint64(-(min + 1)) + 1 : quint64(max);
    if (n.Overflow || n.Magnitude > limit) {
        m_p = n.Begin;
        Fail("the integer is out of range");
    }
    // Negating as unsigned keeps the smallest value, whose magnitude no qint64 can hold, free of
    // signed overflow.
    return n.Negative ? qint64(0 - n.Magnitude) : qint64(n.Magnitude);
}

qint32 JsonReader::Int32()
{
    return qint32(Integer(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

qint64 JsonReader::Int64()
{
    return Integer(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
}

double JsonReader::Double()
{
    const char c = Peek();
    if (c != '-' && (c < '0' || c > '9')) Fail("a number was expected");
    const Number n = ScanNumber();
    // Every integer up to 2^53 has an exact double, so the general conversion can be skipped. The
    // sign is applied afterwards, which keeps -0 negative.
    if (n.Integral && !n.Overflow && n.Magnitude <= (quint64(1) << 53)) {
        const double v = double(n.Magnitude);
        return n.Negative ? -v : v;
    }
    double v = 0;
    const auto r = std::from_chars(n.Begin, n.End, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small to hold is zero; too large has no finite value.
        const char* e = n.Begin;
        while (e < n.End && *e != 'e' && *e != 'E') ++e;
        int exp = 0;
        if (e < n.End) {
            const char* s = e + 1;
            if (*s == '+') ++s;
            // from_chars accepts a minus but no plus, hence the step above. An exponent too long
            // for an int is replaced by a large one of the same sign, as only the sign matters
            // below.
            if (std::from_chars(s, n.End, exp).ec != std::errc()) exp = *s == '-' ? -100000 : 100000;
        }
        // So 1e-400 reads as zero, while 1e400 fails.
        if (exp < 0) return n.Negative ? -0.0 : 0.0;
        m_p = n.Begin;
        Fail("the number is out of range");
    }
    if (r.ec != std::errc() || r.ptr != n.End || !std::isfinite(v)) {
        m_p = n.Begin;
        Fail("the number is out of range");
    }
    return v;
}

bool JsonReader::Bool()
{
    const char c = Peek();
    if (c == 't') {
        Literal("true", 4);
        return true;
    }
    if (c == 'f') {
        Literal("false", 5);
        return false;
    }
    Fail("true or false was expected");
}

DateTime JsonReader::DateTimeValue()
{
    // White space goes first so that an error points at the opening quote. Utf8String moves the
    // cursor past the text before its meaning is known.
    const char* at = (SkipWhiteSpace(), m_p);
    const auto parsed = ParseIsoDateTime(Utf8String());
    const auto v = parsed ? ToDateTime(*parsed) : std::nullopt;
    if (!v) {
        m_p = at;
        Fail("a date-time was expected");
    }
    return *v;
}

DateTimeOffset JsonReader::DateTimeOffsetValue()
{
    const char* at = (SkipWhiteSpace(), m_p);
    const auto parsed = ParseIsoDateTime(Utf8String());
    const auto v = parsed ? ToDateTimeOffset(*parsed) : std::nullopt;
    if (!v) {
        m_p = at;
        Fail("a date-time with offset was expected");
    }
    return *v;
}

qint32 JsonReader::EnumValue(const char* const* names, int count)
{
    // A number is returned as read; count bounds only the search through the names.
    if (Peek() != '"') return Int32();
    const char* at = m_p;
    const std::string_view s = Utf8String();
    for (int i = 0; i < count; ++i) {
        const std::string_view name = names[i];
        if (name.size() != s.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < s.size() && same; ++k) {
            char a = s[k], b = name[k];
            // Folds ASCII letters only, so the result does not depend on the locale; other bytes
            // must match exactly.
            if (a >= 'a' && a <= 'z') a = char(a - 32);
            if (b >= 'a' && b <= 'z') b = char(b - 32);
            same = a == b;
        }
        if (same) return i;
    }
    m_p = at;
    Fail("the name is no member of the enumeration");
}

// Recurses once per nested container. Strings and numbers are checked but not converted, so a
// number too large for the typed reads can still be skipped.
void JsonReader::SkipValue()
{
    const char c = Peek();
    switch (c) {
    case '"':
        SkipString();
        return;
    case '{':
        Enter();
        for (bool first = true; NextMember(first); first = false) {
            SkipString();
            Colon();
            SkipValue();
        }
        return;
    case '[':
        Enter();
        for (bool first = true; NextElement(first); first = false) SkipValue();
        return;
    case 't':
        Literal("true", 4);
        return;
    case 'f':
        Literal("false", 5);
        return;
    case 'n':
        Literal("null", 4);
        return;
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            ScanNumber();
            return;
        }
        Fail("a value was expected");
    }
}

} // namespace Tarnfetch::Core
