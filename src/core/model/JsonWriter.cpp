/*
 * Writes JSON text through a raw cursor, m_p, into a byte buffer kept at full size, so each method
 * asks Ensure for its worst case before it stores anything. Finished text leaves in one of two
 * ways: Take hands over the whole array, or a sink receives pieces from Grow and the rest from
 * Finish. Strings come out as pure ASCII, and numbers and date-times are formatted in place. For a
 * large buffer a helper thread touches the pages ahead of the cursor, and it must be stopped
 * before the buffer is resized, moved or freed.
 */
#include "core/model/JsonWriter.h"

#include "core/model/Errors.h"
#include "core/model/HugePages.h"
#include "core/model/JsonDateTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <sys/mman.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#ifndef MADV_POPULATE_WRITE
// Lets the file build against system headers without this constant; where the running kernel does
// not know it, madvise fails and the helper thread simply ends.
#define MADV_POPULATE_WRITE 23
#endif

namespace Tarnfetch::Core {
namespace {

// A ready-made line start: comma, CR, LF and two spaces for each possible level. A prefix of it
// serves any depth, and starting at index 1 leaves out the comma, as Close does.
constexpr std::array<char, 3 + 2 * JsonWriter::MaxDepth> MakeNewLine()
{
    std::array<char, 3 + 2 * JsonWriter::MaxDepth> a{};
    a[0] = ',';
    a[1] = '\r';
    a[2] = '\n';
    for (std::size_t i = 3; i < a.size(); ++i) a[i] = ' ';
    return a;
}

// What an ASCII character becomes: 0 itself, a letter its short escape, 'u'
// a \u00XX escape.
constexpr std::array<char, 128> MakeAsciiEscapes()
{
    std::array<char, 128> t{};
    // All control characters get the long form first; the assignments below then replace it for
    // those with a short escape, so the order matters.
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\\'] = '\\';
    // These are written in the long form although JSON demands an escape only for the quote among
    // them. EscapeMask16 tests for the same characters: one added here but not there would be
    // copied unescaped from a 16-unit block.
    for (char c : {'"', '&', '\'', '+', '<', '>', '`'}) t[std::size_t(c)] = 'u';
    t[0x7F] = 'u';
    return t;
}
constexpr std::array<char, 128> AsciiEscapes = MakeAsciiEscapes();

constexpr char HexDigits[] = "0123456789ABCDEF";

inline char* UnicodeEscape(char* p, char16_t c)
{
    p[0] = '\\';
    p[1] = 'u';
    p[2] = HexDigits[(c >> 12) & 0xF];
    p[3] = HexDigits[(c >> 8) & 0xF];
    p[4] = HexDigits[(c >> 4) & 0xF];
    p[5] = HexDigits[c & 0xF];
    return p + 6;
}

#ifdef __SSE2__
// Bit i is set when UTF-16 unit i of the 16 at c must be escaped.
inline unsigned EscapeMask16(const char16_t* c)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
    // Units above 0xFF become 0xFF and surrogates 0x00: both are caught by
    // the signed "below space" test, as is every byte from 0x80.
    const __m128i b = _mm_packus_epi16(lo, hi);
    __m128i m = _mm_cmplt_epi8(b, _mm_set1_epi8(0x20));
    // As a signed byte 0x7F is the largest value, so the "below space" test misses it.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('&')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('\'')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('+')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8('`')));
    return unsigned(_mm_movemask_epi8(m));
}

// Only bytes whose bit in EscapeMask16 is clear are true copies; the others are saturated and have
// to be overwritten.
inline void Narrow16(char* out, const char16_t* c)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
}
#endif

} // namespace

const std::array<char, 3 + 2 * JsonWriter::MaxDepth> JsonWriter::NewLine = MakeNewLine();

JsonWriter::JsonWriter(qsizetype reserve)
{
    // reserve() allocates exactly; resize() alone would round the capacity up.
    m_buffer.reserve(std::max<qsizetype>(reserve, 64));
    // The size is the whole capacity, not the text length, so that writes through m_p stay within
    // the array; Take cuts it back.
    m_buffer.resize(m_buffer.capacity());
    m_p = m_buffer.data();
    m_end = m_p + m_buffer.size();
    StartPrefault();
}

JsonWriter::JsonWriter(Sink sink, qsizetype piece) : JsonWriter(piece) { m_sink = std::move(sink); }

// The helper thread works on the buffer's memory and has to be done before that is freed.
JsonWriter::~JsonWriter() { StopPrefault(); }

void JsonWriter::Finish()
{
    // Sends what has gathered since the last piece, and nothing when that is empty. The cursor
    // then returns to the start.
    if (m_p > m_buffer.data()) m_sink(QByteArrayView(m_buffer.data(), m_p - m_buffer.data()));
    m_p = m_buffer.data();
}

void JsonWriter::StartPrefault()
{
    // A large new buffer costs as much in first-touch page faults as in
    // writing; another thread takes those faults ahead of the writer. The
    // kernel call leaves the contents alone, so it never races the writes.
    constexpr qsizetype MinSize = 8 << 20;
    if (m_buffer.size() < MinSize) return;
    HugePages::Advise(m_buffer.data(), std::size_t(m_buffer.size()));
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, so only pages lying wholly inside the buffer are
    // touched. With 4096-byte pages a start of 0x1010 becomes 0x2000.
    const uintptr_t begin = (uintptr_t(m_buffer.data()) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(m_buffer.data()) + uintptr_t(m_buffer.size())) & ~(page - 1);
    // The thread gets plain addresses and would not notice a buffer that moved, which is why Grow
    // and Take stop it first.
    m_prefault = std::jthread([begin, end](std::stop_token stop) {
        constexpr uintptr_t Step = 4 << 20;
        // Working in 4 MiB steps lets a stop request take effect between kernel calls, so
        // StopPrefault waits for one step at most.
        for (uintptr_t at = begin; at < end && !stop.stop_requested(); at += Step) {
            if (madvise(reinterpret_cast<void*>(at), std::min(Step, end - at), MADV_POPULATE_WRITE) != 0)
                return; // an older kernel: the writer takes its own faults
        }
    });
}

void JsonWriter::StopPrefault()
{
    // Nothing to do for a small buffer, or when an earlier call has already joined the thread.
    if (!m_prefault.joinable()) return;
    m_prefault.request_stop();
    m_prefault.join();
}

QByteArray JsonWriter::Take()
{
    StopPrefault();
    const qsizetype used = m_p - m_buffer.data();
    m_buffer.resize(used);
    // The reservation is a close estimate; give memory back only after a
    // poor one (a text far larger or smaller than expected).
    if (m_buffer.capacity() - used > used / 4 + 65536) m_buffer.squeeze();
    QByteArray out = std::move(m_buffer);
    m_buffer = QByteArray();
    // The writer no longer has a buffer, so the cursor must not keep pointing into the array just
    // given away.
    m_p = m_end = nullptr;
    m_depth = 0;
    return out;
}

void JsonWriter::Grow(std::size_t n)
{
    StopPrefault();
    const qsizetype used = m_p - m_buffer.data();
    if (m_sink) {
        // The same buffer again, larger only for a value that does not fit it.
        if (used > 0) m_sink(QByteArrayView(m_buffer.data(), used));
        // Once the sink returns, the buffer is written over, so the view it was given is good only
        // during that call.
        if (qsizetype(n) > m_buffer.size()) m_buffer.resize(qsizetype(n));
        m_p = m_buffer.data();
        m_end = m_p + m_buffer.size();
        return;
    }
    // Doubling keeps the total copying in proportion to the text, and the second term covers a
    // single value larger than that.
    const qsizetype want = std::max<qsizetype>(m_buffer.size() * 2, used + qsizetype(n) + 4096);
    m_buffer.resize(want);
    // The resize may have moved the text, so the cursor is rebuilt from its offset.
    m_p = m_buffer.data() + used;
    m_end = m_buffer.data() + m_buffer.size();
}

void JsonWriter::Open(char c)
{
    // Tested before anything is written; the limit also keeps the indentation within the length of
    // NewLine.
    if (m_depth >= MaxDepth) throw JsonError(QStringLiteral("JSON nesting is deeper than 64 levels."));
    Ensure(1);
    *m_p++ = c;
    ++m_depth;
}

void JsonWriter::Close(char c)
{
    // The bracket is indented like the line that opened the container, so the depth drops first.
    // Closing from depth 2 gives n = 4: CR, LF and two spaces.
    --m_depth;
    const std::size_t n = 2 + 2 * std::size_t(m_depth);
    Ensure(n + 1);
    std::memcpy(m_p, NewLine.data() + 1, n);
    m_p += n;
    *m_p++ = c;
}

void JsonWriter::Int(qint64 v)
{
    // The longest value, -9223372036854775808, takes exactly 20 characters.
    Ensure(20);
    m_p = std::to_chars(m_p, m_p + 20, v).ptr;
}

void JsonWriter::Double(double v)
{
    if (!std::isfinite(v)) throw JsonError(QStringLiteral("A number that is not finite cannot be written as JSON."));
    // Shortest round-trip digits, then the files' layout: plain notation for
    // decimal exponents -5 < e < 15, else d.dddE+XX with at least two
    // exponent digits.
    char sci[32];
    // Scientific form separates the digits from the exponent, and the code below lays them out
    // anew: 1234.5 arrives as 1.2345e+03, which gives the digits 12345 and exp 3.
    const char* sciEnd = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* s = sci;
    Ensure(32);
    char* p = m_p;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[20];
    int n = 0;
    for (; s < sciEnd && *s != 'e'; ++s)
        if (*s != '.') digits[n++] = *s;
    int exp = 0;
    // from_chars takes no plus sign, so it is skipped together with the e; a minus is left in
    // place for it.
    std::from_chars(s + (s[1] == '+' ? 2 : 1), sciEnd, exp);
    if (exp >= 15 || exp < -4) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, n - 1);
            p += n - 1;
        }
        *p++ = 'E';
        *p++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        // Pads to two digits, so 0.00001 is written as 1E-05.
        if (a < 10) *p++ = '0';
        p = std::to_chars(p, p + 3, a).ptr;
    } else if (exp >= 0) {
        const int intDigits = exp + 1;
        // Zeros fill the places beyond the known digits: 100 has the single digit 1 and exp 2,
        // giving 1, 0, 0.
        for (int i = 0; i < intDigits; ++i) *p++ = i < n ? digits[i] : '0';
        if (n > intDigits) {
            *p++ = '.';
            std::memcpy(p, digits + intDigits, n - intDigits);
            p += n - intDigits;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        // One zero fewer than the exponent says, as the first digit takes the last of those
        // places: 0.00012 has exp -4 and gets three zeros before 12.
        for (int i = -1; i > exp; --i) *p++ = '0';
        std::memcpy(p, digits, n);
        p += n;
    }
    m_p = p;
}

void JsonWriter::String(QStringView s)
{
    const char16_t* c = s.utf16();
    const std::size_t n = std::size_t(s.size());
    // Two quotes and at most six bytes per unit; a surrogate pair uses twelve for its two units. A
    // null view ends up as an empty string.
    Ensure(2 + 6 * n);
    char* p = m_p;
    *p++ = '"';
    std::size_t i = 0;
    while (i < n) {
#ifdef __SSE2__
        if (i + 16 <= n) {
            const unsigned mask = EscapeMask16(c + i);
            // The output has room for 6 bytes per unit, so storing all 16 is safe.
            Narrow16(p, c + i);
            if (mask == 0) {
                p += 16;
                i += 16;
                continue;
            }
            // Units before the first set bit are already stored, so only the cursors move. In a
            // block starting with ab<, k is 2, and the code below escapes the < before the next
            // block starts behind it.
            const unsigned k = unsigned(__builtin_ctz(mask));
            p += k;
            i += k;
        }
#endif
        const char16_t u = c[i++];
        if (u < 0x80) {
            const char e = AsciiEscapes[u];
            if (e == 0) {
                *p++ = char(u);
            } else if (e == 'u') {
                p = UnicodeEscape(p, u);
            } else {
                *p++ = '\\';
                *p++ = e;
            }
        } else if (u >= 0xD800 && u <= 0xDBFF && i < n && c[i] >= 0xDC00 && c[i] <= 0xDFFF) {
            p = UnicodeEscape(p, u);
            p = UnicodeEscape(p, c[i++]);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A lone surrogate is no character; the replacement character keeps the text readable.
            p = UnicodeEscape(p, 0xFFFD);
        } else {
            p = UnicodeEscape(p, u);
        }
    }
    *p++ = '"';
    m_p = p;
}

char* JsonWriter::ClockText(char* out, qint64 ticks)
{
    // CivilFromTicks takes only this range, and it also keeps the year to four digits. At most 27
    // characters are written, which leaves room in the callers' 40 for quotes and an offset.
    ticks = std::clamp<qint64>(ticks, 0, MaxTicks);
    const CivilTime t = CivilFromTicks(ticks);
    auto two = [&](int v) {
        *out++ = char('0' + v / 10);
        *out++ = char('0' + v % 10);
    };
    // The year goes out as two pairs, 2024 as 20 and 24.
    two(t.Year / 100);
    two(t.Year % 100);
    *out++ = '-';
    two(t.Month);
    *out++ = '-';
    two(t.Day);
    *out++ = 'T';
    two(t.Hour);
    *out++ = ':';
    two(t.Minute);
    *out++ = ':';
    two(t.Second);
    if (int f = t.Fraction; f != 0) {
        *out++ = '.';
        char digits[7];
        for (int i = 6; i >= 0; --i) {
            digits[i] = char('0' + f % 10);
            f /= 10;
        }
        // Trailing zeros are dropped: a fraction of 2500000 is written as .25. The fraction is not
        // zero here, so the loop always meets a digit to stop at.
        int len = 7;
        while (digits[len - 1] == '0') --len;
        std::memcpy(out, digits, len);
        out += len;
    }
    return out;
}

namespace {
char* OffsetText(char* out, qint32 minutes)
{
    *out++ = minutes < 0 ? '-' : '+';
    // The sign is written apart, as hours alone would lose it: -30 minutes becomes -00:30, and 330
    // becomes +05:30.
    const int a = minutes < 0 ? -minutes : minutes;
    const int h = a / 60, m = a % 60;
    *out++ = char('0' + h / 10);
    *out++ = char('0' + h % 10);
    *out++ = ':';
    *out++ = char('0' + m / 10);
    *out++ = char('0' + m % 10);
    return out;
}
} // namespace

void JsonWriter::DateTimeValue(const DateTime& v)
{
    Ensure(40);
    char* p = m_p;
    *p++ = '"';
    p = ClockText(p, v.Ticks);
    if (v.Kind == DateTimeKind::Utc) {
        *p++ = 'Z';
    } else if (v.Kind == DateTimeKind::Local) {
        // The same limits as in ClockText, so the offset belongs to the time that is actually
        // written.
        const qint64 ticks = std::clamp<qint64>(v.Ticks, 0, MaxTicks);
        const qint64 utc = DateTime{ticks, DateTimeKind::Local}.ToUtc().Ticks;
        // The offset is local time less UTC: 12:00 local at 10:00 UTC gives +02:00. A time that is
        // neither UTC nor local gets no suffix, which the reader takes as unspecified.
        p = OffsetText(p, qint32((ticks - utc) / TicksPerMinute));
    }
    *p++ = '"';
    m_p = p;
}

void JsonWriter::DateTimeOffsetValue(const DateTimeOffset& v)
{
    Ensure(40);
    char* p = m_p;
    *p++ = '"';
    p = ClockText(p, v.Ticks);
    // Zero is written as +00:00, not as Z. The clamp keeps the offset within the fourteen hours
    // that can be stored.
    p = OffsetText(p, std::clamp<qint32>(v.OffsetMinutes, -MaxOffsetMinutes, MaxOffsetMinutes));
    *p++ = '"';
    m_p = p;
}

} // namespace Tarnfetch::Core
