#include "core/model/LinkParsing.h"

#include "core/model/AppSettings.h"
#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QFile>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <arpa/inet.h>
#include <optional>
#include <re2/re2.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace Tarnfetch::Core {
namespace {

// White space in the Unicode sense, not only ASCII: tabs and line breaks,
// U+0085 and every Unicode separator end a link.
const RE2& LinkFinder()
{
    static const RE2 re(R"((?i)(?:https?://|magnet:\?)[^\s\v\x{85}\p{Z}"'<>]+)");
    return re;
}

const RE2& RangeRe()
{
    static const RE2 re(R"(\[(\p{Nd}+)-(\p{Nd}+)\]|\[([A-Za-z])-([A-Za-z])\])");
    return re;
}

const RE2& BracketGroupRe()
{
    static const RE2 re(R"(\[[^\]]*\])");
    return re;
}

const RE2& HostPrefixRe()
{
    static const RE2 re(R"([A-Za-z][A-Za-z0-9+.\-]*://(?:[^/?#@]+@)?)");
    return re;
}

// Letters a-z and digits in runs joined by single ".", "_", "+" or "-": "tar.gz", "7z". Checked
// by hand: every start loads the settings, and a compiled pattern costs more than the list it checks.
bool IsExtensionForm(const QString& text)
{
    const auto isAlnum = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); };
    bool afterAlnum = false;
    for (const QChar c : text) {
        if (isAlnum(c.unicode())) afterAlnum = true;
        else if (afterAlnum && (c == u'.' || c == u'_' || c == u'+' || c == u'-')) afterAlnum = false;
        else return false;
    }
    return afterAlnum;
}

QString FromUtf8(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Every match of re in text, as views into text; with captures, also the
// texts of the first groups of each match (empty when a group took no part).
std::vector<std::string_view> FindAll(const RE2& re, std::string_view text, int groups = 0,
                                      std::vector<std::vector<std::string_view>>* captures = nullptr)
{
    std::vector<std::string_view> found;
    std::vector<re2::StringPiece> match(size_t(groups) + 1);
    size_t pos = 0;
    const re2::StringPiece input(text.data(), text.size());
    while (pos <= text.size()
           && re.Match(input, pos, text.size(), RE2::UNANCHORED, match.data(), int(match.size()))) {
        found.emplace_back(match[0].data(), match[0].size());
        if (captures) {
            std::vector<std::string_view> groupTexts;
            for (int g = 1; g <= groups; ++g)
                groupTexts.emplace_back(match[size_t(g)].data(), match[size_t(g)].size());
            captures->push_back(std::move(groupTexts));
        }
        const size_t end = size_t(match[0].data() - text.data()) + match[0].size();
        pos = match[0].empty() ? end + 1 : end;
    }
    return found;
}

// If the text begins or ends with a double quote, every double quote at either end goes.
QString TrimQuotes(const QString& t)
{
    if (!t.startsWith(u'"') && !t.endsWith(u'"')) return t;
    qsizetype first = 0;
    qsizetype last = t.size();
    while (first < last && t[first] == u'"') ++first;
    while (last > first && t[last - 1] == u'"') --last;
    return t.mid(first, last - first);
}

QString TrimEndOf(QString s, std::u16string_view set)
{
    qsizetype end = s.size();
    while (end > 0 && set.find(s[end - 1].unicode()) != std::u16string_view::npos) --end;
    s.truncate(end);
    return s;
}

bool IsRegularFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.contains('\0')) return false;
    struct stat st {};
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text as an absolute http or https URI with a host, or (when allowed) a
// magnet URI; nothing otherwise.
std::optional<QUrl> AbsoluteUri(const QString& text, bool allowMagnet)
{
    // Lenient, as links pasted from pages often hold "|", "{" or a stray "%"
    // that a strict parse refuses but a server takes.
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme == QLatin1StringView("magnet")) return allowMagnet ? std::optional(url) : std::nullopt;
    if (scheme != QLatin1StringView("http") && scheme != QLatin1StringView("https")) return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

[[noreturn]] void FailBrackets()
{
    throw FormatError(L::T("Use [first-last] with numbers or letters, for example [01-25] or [a-z]."));
}

[[noreturn]] void FailTooMany()
{
    throw FormatError(L::F("A pattern can create at most {0} links.", RangePattern::MaxLinks));
}

// A bracket group that is the host of a link: scheme, "://", optional user
// information, and an IPv6 address between the brackets.
bool IsIpv6Host(std::string_view pattern, std::string_view group)
{
    const std::string_view prefix = pattern.substr(0, size_t(group.data() - pattern.data()));
    if (!RE2::FullMatch(re2::StringPiece(prefix.data(), prefix.size()), HostPrefixRe())) return false;
    const std::string inner(group.substr(1, group.size() - 2));
    if (inner.find('\0') != std::string::npos) return false;
    in6_addr address {};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

struct Range {
    std::string_view Text; // the whole "[first-last]"
    std::vector<std::string> Values;
};

// Digits only, within 0..2^31-1.
bool ParseInt32(std::string_view digits, qint64& value)
{
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 2147483647) return false;
    }
    return !digits.empty();
}

// The number of values of one range, after validating it.
qint64 RangeLength(const std::vector<std::string_view>& groups)
{
    if (!groups[0].empty()) {
        qint64 first = 0;
        qint64 last = 0;
        if (!ParseInt32(groups[0], first) || !ParseInt32(groups[1], last) || last < first)
            throw FormatError(L::T("Numeric ranges must ascend and fit in a 32-bit integer."));
        return last - first + 1;
    }
    const char a = groups[2][0];
    const char b = groups[3][0];
    const bool lower = a >= 'a' && a <= 'z';
    const bool sameCase = lower == (b >= 'a' && b <= 'z');
    if (!sameCase || b < a)
        throw FormatError(L::T("Letter ranges must ascend and use one case (for example [a-z])."));
    return b - a + 1;
}

std::vector<std::string> RangeValues(const std::vector<std::string_view>& groups)
{
    std::vector<std::string> values;
    if (!groups[0].empty()) {
        qint64 first = 0;
        qint64 last = 0;
        ParseInt32(groups[0], first);
        ParseInt32(groups[1], last);
        const size_t width = std::max(groups[0].size(), groups[1].size());
        for (qint64 v = first; v <= last; ++v) {
            std::string text = std::to_string(v);
            if (text.size() < width) text.insert(0, width - text.size(), '0');
            values.push_back(std::move(text));
        }
    } else {
        for (char c = groups[2][0]; c <= groups[3][0]; ++c) values.emplace_back(1, c);
    }
    return values;
}

// The Cartesian product of the ranges, leftmost range changing slowest. Kept
// iterative: a pattern may hold any number of one-value ranges, so recursion
// depth would follow the input.
QStringList ExpandRanges(std::string_view pattern, const std::vector<Range>& ranges, qint64 count)
{
    std::vector<std::string_view> literals; // before each range, then the tail
    size_t pos = 0;
    for (const Range& r : ranges) {
        const size_t start = size_t(r.Text.data() - pattern.data());
        literals.push_back(pattern.substr(pos, start - pos));
        pos = start + r.Text.size();
    }
    literals.push_back(pattern.substr(pos));

    QStringList results;
    results.reserve(qsizetype(count));
    std::vector<size_t> index(ranges.size(), 0);
    std::string link;
    for (;;) {
        link.clear();
        for (size_t i = 0; i < ranges.size(); ++i) {
            link += literals[i];
            link += ranges[i].Values[index[i]];
        }
        link += literals.back();
        results.append(FromUtf8(link));

        size_t i = ranges.size();
        while (i > 0) {
            --i;
            if (++index[i] < ranges[i].Values.size()) break;
            index[i] = 0;
            if (i == 0) return results;
        }
    }
}

} // namespace

QString LinkImport::TrimPunctuation(const QString& link)
{
    static constexpr std::u16string_view Full = u".,;!\u3002\uFF0C\uFF1B";
    static constexpr std::u16string_view Short = u".,;!";
    QString s = TrimEndOf(link, Full);
    while (!s.isEmpty()) {
        const QChar closer = s.back();
        QChar opener;
        if (closer == u')') opener = u'(';
        else if (closer == u']') opener = u'[';
        else if (closer == u'}') opener = u'{';
        else break;
        if (s.count(closer) <= s.count(opener)) break;
        s.chop(1);
        s = TrimEndOf(std::move(s), Short);
    }
    return s;
}

QStringList LinkImport::Parse(const QString& text)
{
    QStringList links;
    QSet<QString> seen;
    const auto add = [&](const QString& link) {
        if (!seen.contains(link)) {
            seen.insert(link);
            links.append(link);
        }
    };

    for (const QString& line : text.split(u'\n')) {
        const QString t = TrimQuotes(line.trimmed());
        // A local .torrent path is taken as it is: brackets in a file name are
        // part of the name, not a range.
        if (t.size() > 7 && t.endsWith(QLatin1StringView(".torrent"), Qt::CaseInsensitive) && IsRegularFile(t)) {
            add(t);
            continue;
        }
        const std::string utf8 = line.toStdString();
        for (const std::string_view match : FindAll(LinkFinder(), utf8)) {
            const QString candidate = TrimPunctuation(FromUtf8(match));
            if (!AbsoluteUri(candidate, true)) continue;
            for (const QString& link : RangePattern::ExpandLines({candidate})) add(link);
        }
    }
    return links;
}

QStringList RangePattern::ExpandLines(const QStringList& lines)
{
    QStringList links;
    QSet<QString> seen; // case-folded
    for (const QString& line : lines) {
        const QString t = TrimQuotes(line.trimmed());
        if (t.isEmpty()) continue;
        for (const QString& link : Expand(t, MaxLinks - int(links.size()))) {
            const QString key = link.toCaseFolded();
            if (seen.contains(key)) continue;
            seen.insert(key);
            links.append(link);
        }
        if (links.size() > MaxLinks) FailTooMany();
    }
    return links;
}

QStringList RangePattern::Expand(const QString& pattern, int limit)
{
    const std::string utf8 = pattern.toStdString();
    const std::string_view p(utf8);

    std::vector<std::vector<std::string_view>> captures;
    const std::vector<std::string_view> rangeMatches = FindAll(RangeRe(), p, 4, &captures);
    const std::vector<std::string_view> groups = FindAll(BracketGroupRe(), p);

    const auto opens = std::count(p.begin(), p.end(), '[');
    const auto closes = std::count(p.begin(), p.end(), ']');
    if (size_t(opens) != groups.size() || size_t(closes) != groups.size()) FailBrackets();

    // With every bracket paired, each range match is one of the groups, in order.
    size_t next = 0;
    for (const std::string_view group : groups) {
        if (next < rangeMatches.size() && rangeMatches[next].data() == group.data()) {
            ++next;
            continue;
        }
        if (!IsIpv6Host(p, group)) FailBrackets();
    }
    if (rangeMatches.empty()) return {pattern};

    std::vector<Range> ranges;
    qint64 product = 1;
    for (size_t i = 0; i < rangeMatches.size(); ++i) {
        const qint64 n = RangeLength(captures[i]);
        if (limit / n < product) FailTooMany();
        product *= n;
        ranges.push_back({rangeMatches[i], {}});
    }
    for (size_t i = 0; i < ranges.size(); ++i) ranges[i].Values = RangeValues(captures[i]);
    return ExpandRanges(p, ranges, product);
}

QStringList FileRecognition::Parse(const QString& text)
{
    if (text.isNull()) {
        static const QStringList defaults = Parse(QString::fromLatin1(DefaultRecognizedExtensions));
        return defaults;
    }
    QStringList extensions;
    QSet<QString> seen;
    qsizetype i = 0;
    const auto isSeparator = [](QChar c) { return c.isSpace() || c == u',' || c == u';'; };
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i])) ++i;
        const qsizetype start = i;
        while (i < text.size() && !isSeparator(text[i])) ++i;
        if (i == start) break;
        const QString piece = text.mid(start, i - start);
        QString extension = piece.toLower();
        if (extension.startsWith(QLatin1StringView("*."))) extension.remove(0, 2);
        else if (extension.startsWith(u'.')) extension.remove(0, 1);
        if (!IsExtensionForm(extension))
            throw FormatError(L::F("Invalid file extension: {0}. Example: zip, exe, tar.gz.", piece));
        if (seen.contains(extension)) continue; // already lower case, so this ignores case
        seen.insert(extension);
        extensions.append(extension);
    }
    return extensions;
}

QString FileRecognition::Normalize(const QString& text)
{
    // An empty list must stay an empty text: a null one would read back as the defaults.
    const QString joined = Parse(text).join(u' ');
    return joined.isNull() ? QStringLiteral("") : joined;
}

bool FileRecognition::MatchesUrl(const QString& url, const QString& extensions)
{
    if (url.isEmpty()) return false;
    for (const QChar c : url)
        if (c.isSpace()) return false;
    const std::optional<QUrl> uri = AbsoluteUri(url, false);
    if (!uri) return false;
    const QString path = uri->path(QUrl::FullyDecoded);
    for (const QString& extension : Parse(extensions))
        if (path.endsWith(u'.' + extension, Qt::CaseInsensitive)) return true;
    return false;
}

bool IsAddableWebLink(const QString& link)
{
    const QString text = link.trimmed();
    for (const char* scheme : {"http://", "https://", "magnet:"})
        if (text.startsWith(QLatin1StringView(scheme), Qt::CaseInsensitive) && text.size() > qsizetype(std::strlen(scheme)))
            return true;
    return false;
}

} // namespace Tarnfetch::Core
