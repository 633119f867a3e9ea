/*
 * Turns the raw bytes of a feed into text and the date strings of its entries into UTC times.
 * Parse picks a character set through Decode, converts the text back to UTF-8 and leaves the XML
 * to the loaded module. ParseDate tries two grammars in turn; both walk the text with a Scan
 * cursor, collect fields in Parts and finish in ToUtc, which does the range checks. Malformed
 * dates come back as an empty optional, not as an exception.
 */
#include "core/rss/RssFeedParser.h"

#include "core/rss/RssModule.h"

#include <QDate>
#include <QStringDecoder>

#include <array>

namespace Tarnfetch::Core {

namespace {

// ---- decoding ------------------------------------------------------------

// The charset parameter of a Content-Type value, lower-case; empty when none.
QByteArray CharsetOf(const QByteArray& contentType)
{
    for (QByteArray part : contentType.split(';')) {
        part = part.trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        // A quoted value such as "UTF-8" loses its quotes. The size test keeps a lone quote mark
        // from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
        return value.trimmed().toLower();
    }
    return {};
}

// The encoding named by the XML declaration at the start of the body, lower-case.
QByteArray DeclaredEncoding(const QByteArray& body)
{
    // Only the first 256 bytes are searched, and only up to "?>" when it lies among them, so the
    // word "encoding" later in the feed is not mistaken for the declaration.
    const QByteArray head = body.left(256);
    if (!head.startsWith("<?xml")) return {};
    const qsizetype end = head.indexOf("?>");
    const QByteArray decl = end > 0 ? head.left(end) : head;
    const qsizetype at = decl.indexOf("encoding");
    if (at < 0) return {};
    // Skips the eight letters of "encoding", then blanks and the equals sign, to reach the opening
    // quote. Either quote character will do, but the closing one must match it.
    qsizetype i = at + 8;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '=' || decl[i] == '\t')) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    const char quote = decl[i];
    const qsizetype close = decl.indexOf(quote, i + 1);
    if (close < 0) return {};
    return decl.mid(i + 1, close - i - 1).trimmed().toLower();
}

// Windows-1252 differs from ISO-8859-1 only in 0x80..0x9F.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte becomes one character. 0x80 takes table entry 0, 0x20AC, while 0xE9 lies outside the
// table's range and keeps its own value.
QString FromCp1252(const QByteArray& bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[i] = QChar(b >= 0x80 && b < 0xA0 ? Cp1252High[b - 0x80] : char16_t(b));
    }
    return out;
}

// ---- dates ---------------------------------------------------------------

// A cursor over a date text.
struct Scan {
    // A view, not a copy: the string being scanned must outlive the cursor.
    QStringView Text;
    qsizetype At = 0;

    bool End() const { return At >= Text.size(); }
    // Gives a null character at the end, so Take fails there without a bounds check of its own.
    QChar Peek() const { return End() ? QChar() : Text[At]; }
    void Spaces()
    {
        while (!End() && Text[At].isSpace()) ++At;
    }
    bool Take(QChar c)
    {
        if (Peek() != c) return false;
        ++At;
        return true;
    }
    // Exactly n digits (n > 0), or between min and max digits.
    std::optional<int> Digits(int min, int max)
    {
        // Digits already read stay consumed when there are too few, so callers give up on failure
        // and do not rewind. Callers ask for at most four digits, which keeps the value far from
        // overflow.
        int value = 0, n = 0;
        while (n < max && !End() && Text[At] >= u'0' && Text[At] <= u'9') {
            value = value * 10 + (Text[At].unicode() - u'0');
            ++At;
            ++n;
        }
        if (n < min) return std::nullopt;
        return value;
    }
    QString Word()
    {
        const qsizetype start = At;
        while (!End() && ((Text[At] >= u'a' && Text[At] <= u'z') || (Text[At] >= u'A' && Text[At] <= u'Z'))) ++At;
        return Text.mid(start, At - start).toString();
    }
};

struct Parts {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    qint64 Fraction = 0;  // ticks
    // Minutes east of UTC; unset means the text named no zone.
    std::optional<int> OffsetMinutes;
};

// Counts ticks from 1 January of year 1, then removes the offset: 10:00 with an offset of +120
// minutes becomes 08:00 UTC. A second of 60 is refused, as is a day the month does not have.
std::optional<DateTime> ToUtc(const Parts& p)
{
    if (p.Year < 1 || p.Year > 9999 || p.Hour > 23 || p.Minute > 59 || p.Second > 59) return std::nullopt;
    const QDate date(p.Year, p.Month, p.Day);
    if (!date.isValid()) return std::nullopt;
    const qint64 days = date.toJulianDay() - QDate(1, 1, 1).toJulianDay();
    const qint64 ticks = days * TicksPerDay + (qint64(p.Hour) * 3600 + p.Minute * 60 + p.Second) * TicksPerSecond +
        p.Fraction;
    if (!p.OffsetMinutes) {
        const DateTime utc = DateTime{ticks, DateTimeKind::Local}.ToUtc();
        if (utc.Ticks < 0 || utc.Ticks > MaxTicks) return std::nullopt;
        return utc;
    }
    const qint64 utc = ticks - qint64(*p.OffsetMinutes) * TicksPerMinute;
    // The offset can push a valid date out of range: midnight on the first day of year 1 at +01:00
    // would fall below zero.
    if (utc < 0 || utc > MaxTicks) return std::nullopt;
    return DateTime{utc, DateTimeKind::Utc};
}

// "+hh:mm", "+hhmm", "+hh", "Z".
bool NumericOffset(Scan& s, Parts& p, bool allowZ)
{
    if (allowZ && (s.Take(u'Z') || s.Take(u'z'))) {
        p.OffsetMinutes = 0;
        return true;
    }
    // Without a sign the cursor has not moved, so ParseRfc822 can still read a zone name from the
    // same place.
    const QChar sign = s.Peek();
    if (sign != u'+' && sign != u'-') return false;
    ++s.At;
    const auto h = s.Digits(2, 2);
    if (!h) return false;
    s.Take(u':');
    // Minutes may be left out only at the end of the text. "-0530" gives -(5 * 60 + 30) = -330.
    const auto m = s.End() ? std::optional<int>(0) : s.Digits(2, 2);
    if (!m || *h > 23 || *m > 59) return false;
    p.OffsetMinutes = (sign == u'-' ? -1 : 1) * (*h * 60 + *m);
    return true;
}

// "hh:mm[:ss[.fraction]]"; the hour has at least minHourDigits digits.
bool TimeOfDay(Scan& s, Parts& p, int minHourDigits, bool fraction)
{
    const auto h = s.Digits(minHourDigits, 2);
    if (!h || !s.Take(u':')) return false;
    const auto mi = s.Digits(2, 2);
    if (!mi) return false;
    p.Hour = *h;
    p.Minute = *mi;
    if (!s.Take(u':')) return true;
    const auto sec = s.Digits(2, 2);
    if (!sec) return false;
    p.Second = *sec;
    if (!fraction || !(s.Take(u'.') || s.Take(u','))) return true;
    // The first digit counts tenths of a second, the next hundredths, and so on. Once the integer
    // division brings the scale to 0, further digits are accepted but add nothing.
    qint64 scale = TicksPerSecond / 10;
    const qsizetype start = s.At;
    while (!s.End() && s.Peek() >= u'0' && s.Peek() <= u'9') {
        p.Fraction += (s.Peek().unicode() - u'0') * scale;
        scale /= 10;
        ++s.At;
    }
    return s.At > start;
}

std::optional<DateTime> ParseRfc3339(QStringView text)
{
    Scan s{text};
    Parts p;
    const auto y = s.Digits(4, 4);
    if (!y || !s.Take(u'-')) return std::nullopt;
    const auto mo = s.Digits(2, 2);
    if (!mo || !s.Take(u'-')) return std::nullopt;
    const auto d = s.Digits(2, 2);
    if (!d) return std::nullopt;
    p.Year = *y;
    p.Month = *mo;
    p.Day = *d;
    // A bare date is complete in itself and means midnight local time, as no offset gets set.
    if (!s.End()) {
        if (!s.Take(u'T') && !s.Take(u't') && !s.Take(u' ')) return std::nullopt;
        if (!TimeOfDay(s, p, 2, true)) return std::nullopt;
        if (!s.End() && !NumericOffset(s, p, true)) return std::nullopt;
    }
    if (!s.End()) return std::nullopt;
    return ToUtc(p);
}

std::optional<int> MonthNumber(const QString& word)
{
    static const char* const Months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const QString w = word.toLower();
    // Only the first three letters decide, so "Jun" and "June" both give 6; anything shorter is
    // refused.
    if (w.size() < 3) return std::nullopt;
    for (int i = 0; i < 12; ++i)
        if (w.startsWith(QLatin1StringView(Months[i]))) return i + 1;
    return std::nullopt;
}

// Offsets are in minutes: "EST" is -300, so 04:00 EST becomes 09:00 UTC. An unknown name makes the
// caller reject the whole date.
std::optional<int> NamedZone(const QString& word)
{
    static const std::pair<const char*, int> Zones[] = {
        {"gmt", 0}, {"ut", 0}, {"utc", 0}, {"z", 0},
        {"est", -300}, {"edt", -240}, {"cst", -360}, {"cdt", -300},
        {"mst", -420}, {"mdt", -360}, {"pst", -480}, {"pdt", -420},
    };
    const QString w = word.toLower();
    for (const auto& [name, minutes] : Zones)
        if (w == QLatin1StringView(name)) return minutes;
    return std::nullopt;
}

std::optional<DateTime> ParseRfc822(QStringView text)
{
    Scan s{text};
    Parts p;
    // An optional day name ("Tue," or "Tuesday,").
    if (!s.Word().isEmpty()) {
        // The leading word is not checked against the date, and the comma after it is optional.
        s.Spaces();
        s.Take(u',');
        s.Spaces();
    }
    const auto d = s.Digits(1, 2);
    if (!d) return std::nullopt;
    s.Spaces();
    // The optional hyphens here and after the month admit "10-Jun-2003" as well as "10 Jun 2003".
    s.Take(u'-');
    const auto month = MonthNumber(s.Word());
    if (!month) return std::nullopt;
    s.Spaces();
    s.Take(u'-');
    const qsizetype yearAt = s.At;
    const auto y = s.Digits(2, 4);
    if (!y) return std::nullopt;
    int year = *y;
    // The number of digits read decides, not the value: "03" becomes 2003, "49" 2049, "50" 1950,
    // and the three-digit "103" becomes 2003.
    if (s.At - yearAt == 2) year += year < 50 ? 2000 : 1900;
    else if (s.At - yearAt == 3) year += 1900;
    p.Year = year;
    p.Month = *month;
    p.Day = *d;
    s.Spaces();
    if (!s.End()) {
        if (!TimeOfDay(s, p, 1, false)) return std::nullopt;
        s.Spaces();
        if (!s.End()) {
            if (!NumericOffset(s, p, false)) {
                const auto zone = NamedZone(s.Word());
                if (!zone) return std::nullopt;
                p.OffsetMinutes = *zone;
            }
            s.Spaces();
        }
    }
    if (!s.End()) return std::nullopt;
    return ToUtc(p);
}

} // namespace

QString RssFeedParser::Decode(const QByteArray& body, const QByteArray& contentType)
{
    // A charset in the header wins over both the byte-order mark and the XML declaration; an empty
    // one counts as absent.
    QByteArray charset = CharsetOf(contentType);
    if (charset.isEmpty()) {
        // A byte-order mark decides before the declaration does.
        if (body.startsWith("\xEF\xBB\xBF")) charset = "utf-8";
        else if (body.startsWith("\xFF\xFE")) charset = "utf-16le";
        else if (body.startsWith("\xFE\xFF")) charset = "utf-16be";
        else charset = DeclaredEncoding(body);
    }
    QString text;
    if (charset == "windows-1252" || charset == "cp1252" || charset == "x-cp1252") {
        text = FromCp1252(body);
    } else {
        QStringDecoder decoder(charset.isEmpty() ? "utf-8" : charset.constData(),
                               QStringConverter::Flag::Stateless);
        // An encoding name the decoder does not know falls back to UTF-8.
        if (!decoder.isValid()) decoder = QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        text = decoder.decode(body);
    }
    // Drops a byte-order mark that survived decoding, so that the text starts with the markup.
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return text;
}

QList<RssArticle> RssFeedParser::Parse(const QByteArray& body, const QByteArray& contentType)
{
    // The module is told its input is UTF-8, whatever the feed's own declaration says, hence the
    // conversion back.
    return RssModule::Get().ReadFeed(Decode(body, contentType).toUtf8());
}

std::optional<DateTime> RssFeedParser::ParseDate(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    // The order is cheap: an RFC 822 date fails here at once, because it does not open with four
    // digits and a hyphen.
    if (auto d = ParseRfc3339(t)) return d;
    return ParseRfc822(t);
}

} // namespace Tarnfetch::Core
