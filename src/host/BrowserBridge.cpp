/*
 * Answers a browser's native-messaging request. RunNativeHost reads one frame, a 4-byte length
 * followed by UTF-8 JSON, Handle turns it into a reply, and the reply goes back framed the same
 * way. Parsing is lenient about content: a member of an unexpected kind is skipped rather than
 * failing the request, and an unusable item or cookie is dropped on its own. The links of a
 * download message go to a callback, which the overload without parameters fills with the
 * hand-over to the running instance. Manifest builds the text that tells a browser which
 * executable to start and who may talk to it.
 */
#include "host/BrowserBridge.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "core/model/JsonReader.h"
#include "core/model/JsonWriter.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "host/LaunchPipe.h"
#include "host/Program.h"
#include "platform/WriteFully.h"

#include <QFile>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;
using Kind = JsonReader::ValueKind;

// Register lists these under allowed_origins in the Chromium manifest.
const QStringList BrowserBridge::ChromiumOrigins = {
    QStringLiteral("chrome-extension://hkmbfoaelpdcjnigkbahpfoemcdljngi/"),
    QStringLiteral("chrome-extension://ncplbgoemfjhdakiplmchebnfgaokjid/")};

QString BrowserBridge::FirefoxAddonId() { return QStringLiteral(TARNFETCH_FIREFOX_ADDON_ID); }

QString BrowserBridge::Version() { return QStringLiteral(TARNFETCH_VERSION_TEXT); }

namespace {

// A JSON string with the escaping the replies and manifests use.
QByteArray Quoted(QStringView text)
{
    JsonWriter writer(text.size() + 16);
    writer.String(text);
    return writer.Take();
}

// Consumes exactly one value whatever its kind, so the reader stands at the next member
// afterwards. A number or null gives nothing instead of an error.
std::optional<QString> StringOrSkip(JsonReader& r)
{
    if (r.NextKind() == Kind::String) return r.String();
    r.SkipValue();
    return std::nullopt;
}

// True only for the literal true.
bool TrueOrSkip(JsonReader& r)
{
    // The kind has to be taken before SkipValue, which moves the reader past the value.
    const bool isTrue = r.NextKind() == Kind::True;
    r.SkipValue();
    return isTrue;
}

std::optional<bool> BoolOrSkip(JsonReader& r)
{
    const Kind k = r.NextKind();
    r.SkipValue();
    if (k == Kind::True) return true;
    if (k == Kind::False) return false;
    return std::nullopt;
}

// Both limits are powers of two (2^63) that a double holds exactly. They are tested first because
// casting a double outside the range of qint64 is undefined. 1.9 becomes 1, -1.9 becomes -1, and
// 1e300 becomes the largest qint64.
qint64 Seconds(double value)
{
    // Truncated toward zero; out of range gives the nearest end.
    if (value >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return qint64(value);
}

// The defaults stand in for members the message leaves out. Expires 0 marks a session cookie in
// the cookie file. Name is optional because a cookie without one is dropped by Usable.
struct Cookie {
    std::optional<QString> Name;
    QString Value;
    QString Domain;
    QString Path = QStringLiteral("/");
    bool HostOnly = false;
    bool Secure = false;
    bool HttpOnly = false;
    qint64 Expires = 0;
};

// Returns nothing only for a value that is no object. An object always gives a Cookie, even an
// incomplete one; AddCookies filters those out later through Usable.
std::optional<Cookie> ReadCookie(JsonReader& r)
{
    if (r.NextKind() != Kind::Object) {
        r.SkipValue();
        return std::nullopt;
    }
    Cookie c;
    r.BeginObject();
    for (bool first = true; r.NextMember(first); first = false) {
        const std::string name(r.MemberName());
        if (name == "name") c.Name = StringOrSkip(r);
        else if (name == "value") c.Value = StringOrSkip(r).value_or(QString());
        else if (name == "domain") c.Domain = StringOrSkip(r).value_or(QString());
        else if (name == "path") c.Path = StringOrSkip(r).value_or(QStringLiteral("/"));
        else if (name == "hostOnly") c.HostOnly = TrueOrSkip(r);
        else if (name == "secure") c.Secure = TrueOrSkip(r);
        else if (name == "httpOnly") c.HttpOnly = TrueOrSkip(r);
        else if (name == "expirationDate") {
            if (r.NextKind() == Kind::Number) c.Expires = Seconds(r.Double());
            else {
                r.SkipValue();
                c.Expires = 0;
            }
        } else r.SkipValue();
    }
    return c;
}

bool HasControl(const QString& s)
{
    for (QChar ch : s)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) return true;
    return false;
}

// A control character would let a cookie forge lines of the cookie file or
// the header; such a cookie is left out.
bool Usable(const Cookie& c)
{
    // An empty value is allowed, an empty name is not. AddCookies relies on this check both to
    // dereference Name and to know that each accepted cookie adds text to the header.
    return c.Name && !c.Name->isEmpty() && !HasControl(*c.Name) && !HasControl(c.Value) && !HasControl(c.Domain) &&
           !HasControl(c.Path);
}

// True when domain is base or one of its subdomains, ignoring case.
bool Under(const QString& domain, const QString& base)
{
    if (domain.compare(base, Qt::CaseInsensitive) == 0) return true;
    return domain.size() > base.size() && domain.endsWith(base, Qt::CaseInsensitive) &&
           domain[domain.size() - base.size() - 1] == u'.';
}

// Seven tab-separated fields: domain, whether subdomains match, path, secure, expiry, name, value.
// The domain is a parameter because AddCookies writes the same cookie under a second domain too.
// Requires a cookie that passed Usable, since Name is dereferenced.
QString CookieLine(const Cookie& c, const QString& domain)
{
    QString line;
    if (c.HttpOnly) line += QStringLiteral("#HttpOnly_");
    const QString yes = QStringLiteral("TRUE"), no = QStringLiteral("FALSE");
    line += domain + u'\t' + (c.HostOnly ? no : yes) + u'\t' + c.Path + u'\t' + (c.Secure ? yes : no) + u'\t' +
            QString::number(c.Expires) + u'\t' + *c.Name + u'\t' + c.Value + u'\n';
    return line;
}

void AddCookies(LinkRequest& link, const QList<Cookie>& cookies)
{
    const QString current = QStringLiteral(TARNFETCH_COOKIE_CURRENT_DOMAIN);
    const QString former = QStringLiteral(TARNFETCH_COOKIE_FORMER_DOMAIN);
    QString header;
    QString file = QStringLiteral("# Netscape HTTP Cookie File\n");
    for (const Cookie& c : cookies) {
        if (!Usable(c)) continue;
        if (!header.isEmpty()) header += QStringLiteral("; ");
        header += *c.Name + u'=' + c.Value;
        QString domain = c.Domain;
        // The leading dot is made to agree with the subdomain flag that CookieLine derives from
        // HostOnly: no dot with FALSE, a dot with TRUE.
        if (c.HostOnly) {
            while (domain.startsWith(u'.')) domain.remove(0, 1);
        } else if (!domain.startsWith(u'.')) {
            domain.prepend(u'.');
        }
        file += CookieLine(c, domain);
        if (Under(domain, current)) file += CookieLine(c, domain.chopped(current.size()) + former);
        else if (Under(domain, former)) file += CookieLine(c, domain.chopped(former.size()) + current);
    }
    // With no usable cookie the link's fields stay as they were, so it never carries a cookie file
    // that holds only the heading.
    if (header.isEmpty()) return;
    link.Cookies = header;
    link.NetscapeCookies = file;
}

// An item without a non-empty url gives nothing, and ReadRequest then leaves it out while keeping
// its neighbours. When a member is repeated, the last one counts.
std::optional<LinkRequest> ReadItem(JsonReader& r)
{
    if (r.NextKind() != Kind::Object) {
        r.SkipValue();
        return std::nullopt;
    }
    LinkRequest link;
    std::optional<QString> url;
    bool haveExtractor = false;
    std::optional<bool> extractor;
    std::optional<bool> ytDlp;
    std::optional<QList<Cookie>> cookies;
    r.BeginObject();
    for (bool first = true; r.NextMember(first); first = false) {
        const std::string name(r.MemberName());
        if (name == "url") url = StringOrSkip(r);
        else if (name == "referrer") link.Referrer = StringOrSkip(r);
        else if (name == "fileName") link.FileName = StringOrSkip(r);
        else if (name == "title") link.Title = StringOrSkip(r);
        else if (name == "media") link.Media = TrueOrSkip(r);
        else if (name == "batch") link.Batch = TrueOrSkip(r);
        else if (name == "useYTExtractor") {
            haveExtractor = true;
            extractor = BoolOrSkip(r);
        } else if (name == "useYtDlp") ytDlp = BoolOrSkip(r);
        else if (name == "cookies") {
            if (r.NextKind() != Kind::Array) {
                r.SkipValue();
                // A later "cookies" member that is no array also discards the list an earlier one
                // gave.
                cookies.reset();
                continue;
            }
            cookies.emplace();
            r.BeginArray();
            for (bool firstCookie = true; r.NextElement(firstCookie); firstCookie = false)
                if (auto c = ReadCookie(r)) cookies->append(std::move(*c));
        } else r.SkipValue();
    }
    if (!url || url->isEmpty()) return std::nullopt;
    link.Url = *url;
    // The presence of useYTExtractor decides, not its value: {"useYTExtractor": null, "useYtDlp":
    // true} leaves UseYtDlp unset.
    link.UseYtDlp = haveExtractor ? extractor : ytDlp;
    if (cookies) AddCookies(link, *cookies);
    return link;
}

struct Request {
    std::optional<QString> Type;
    std::optional<QString> UserAgent;
    std::optional<QList<LinkRequest>> Items;
};

// A root that is no object gives an empty Request, which Handle answers as an unknown message
// type.
Request ReadRequest(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    JsonReader r(utf8);
    r.BeginRoot();
    Request request;
    if (r.NextKind() != Kind::Object) {
        r.SkipValue();
        r.EndRoot();
        return request;
    }
    r.BeginObject();
    for (bool first = true; r.NextMember(first); first = false) {
        const std::string name(r.MemberName());
        if (name == "type") request.Type = StringOrSkip(r);
        else if (name == "userAgent") request.UserAgent = StringOrSkip(r);
        else if (name == "items") {
            if (r.NextKind() != Kind::Array) {
                r.SkipValue();
                request.Items.reset();
                continue;
            }
            request.Items.emplace();
            r.BeginArray();
            for (bool firstItem = true; r.NextElement(firstItem); firstItem = false)
                if (auto item = ReadItem(r)) request.Items->append(std::move(*item));
        } else r.SkipValue();
    }
    r.EndRoot();
    return request;
}

// A pipe may deliver fewer bytes than asked for, so this loops until count is reached. An
// interrupted read is repeated; end of input or another error before that point fails the whole
// read.
bool ReadFully(int fd, char* into, qint64 count)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, into + done, std::size_t(std::min<qint64>(count - done, 1 << 20)));
        if (n > 0) done += n;
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

} // namespace

// Chromium browsers pass the calling origin as the first argument. Firefox passes the manifest
// path before the add-on ID, so the ID is looked for in every position.
bool BrowserBridge::IsNativeHostLaunch(const QStringList& arguments)
{
    if (arguments.isEmpty()) return false;
    if (arguments.first().startsWith(QLatin1StringView("chrome-extension://"), Qt::CaseInsensitive)) return true;
    const QString addon = FirefoxAddonId();
    for (const QString& a : arguments)
        if (a.compare(addon, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Allocates the full count before reading, so callers have to bound it first, as ReadMessage does.
std::optional<QByteArray> BrowserBridge::ReadExactly(int fd, qint64 count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (!ReadFully(fd, bytes.data(), count)) return std::nullopt;
    return bytes;
}

std::optional<QString> BrowserBridge::ReadMessage(int fd)
{
    const auto head = ReadExactly(fd, 4);
    if (!head) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(head->constData());
    // The length is little-endian: bytes 2C 01 00 00 mean 300. With the top bit set the value
    // turns negative, and the check for less than 1 rejects it along with zero, before any buffer
    // is allocated for the body.
    const qint32 length = qint32(quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24);
    if (length < 1 || length > MaxRequestBytes) return std::nullopt;
    const auto body = ReadExactly(fd, length);
    if (!body) return std::nullopt;
    return QString::fromUtf8(*body);
}

// The length counts UTF-8 bytes, not QString characters. The two differ as soon as the text holds
// anything beyond ASCII.
bool BrowserBridge::WriteMessage(int fd, const QString& text)
{
    const QByteArray body = text.toUtf8();
    const quint32 n = quint32(body.size());
    const char head[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
    return Platform::WriteFully(fd, head, 4) == 0 && Platform::WriteFully(fd, body.constData(), size_t(body.size())) == 0;
}

// error and fileExtensions appear only when given; an empty extension list is still written, as
// [].
QString BrowserBridge::Answer(bool ok, const std::optional<QString>& error, const std::optional<QStringList>& extensions)
{
    QByteArray out = "{\"ok\":";
    out += ok ? "true" : "false";
    out += ",\"version\":" + Quoted(Version());
    if (error) out += ",\"error\":" + Quoted(*error);
    if (extensions) {
        out += ",\"fileExtensions\":[";
        for (qsizetype i = 0; i < extensions->size(); ++i) {
            if (i) out += ',';
            out += Quoted(extensions->at(i));
        }
        out += ']';
    }
    out += '}';
    return QString::fromUtf8(out);
}

// Only a download message with at least one readable link reaches deliver. A refusal by deliver
// becomes a reply with ok false, whereas exceptions are left to RunNativeHost.
QString BrowserBridge::Handle(const QString& request, const Deliver& deliver)
{
    Request message = ReadRequest(request);
    const QString type = message.Type.value_or(QString());
    if (message.Type && type == QLatin1StringView("ping")) return Answer(true, std::nullopt, std::nullopt);
    if (message.Type && type == QLatin1StringView("getSettings")) {
        const AppSettings settings = AppPaths::LoadSettings();
        return Answer(true, std::nullopt, FileRecognition::Parse(settings.RecognizedExtensions.value_or(QString())));
    }
    if (!message.Type || type != QLatin1StringView("download"))
        return Answer(false, QStringLiteral("unknown message type"), std::nullopt);

    QList<LinkRequest> links = message.Items.value_or(QList<LinkRequest>{});
    if (links.isEmpty()) return Answer(false, QStringLiteral("no links"), std::nullopt);
    // The user agent comes once per message and applies to every link in it.
    for (LinkRequest& link : links) link.UserAgent = message.UserAgent;
    const bool delivered = deliver(links);
    return Answer(delivered, delivered ? std::nullopt : std::optional(QStringLiteral("the app did not answer")),
                  std::nullopt);
}

// Returns 0 once the reply from Handle is written, even if that reply says ok false. Without a
// valid frame nothing is written and the result is 1; a std::exception is reported to the browser
// and also gives 1.
int BrowserBridge::RunNativeHost(int input, int output, const Deliver& deliver)
{
    std::optional<QString> request;
    try {
        request = ReadMessage(input);
        if (!request) return 1;
        const QString reply = Handle(*request, deliver);
        // Thrown so that the handler below sends a short error in place of the oversized reply.
        if (reply.toUtf8().size() > MaxReplyBytes) throw InvalidOperationError(QStringLiteral("the reply is too large"));
        return WriteMessage(output, reply) ? 0 : 1;
    } catch (const std::exception& e) {
        const QString message = dynamic_cast<const Error*>(&e) ? static_cast<const Error&>(e).Message()
                                                                : QString::fromUtf8(e.what());
        QString reply = Answer(false, message, std::nullopt);
        // The error text can itself be too long, so it is measured as well.
        if (reply.toUtf8().size() > MaxReplyBytes) reply = Answer(false, QStringLiteral("the reply is too large"), std::nullopt);
        WriteMessage(output, reply);
        return 1;
    }
}

// The duplicate of stdout is numbered 3 or higher, clear of the standard descriptors, and closes
// on exec so that a child process does not hold the browser's pipe open. It must be made before fd
// 1 is redirected.
int BrowserBridge::RunNativeHost()
{
    // Frames only on the real stdout: anything else printed goes to stderr.
    const int frames = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (frames < 0) return 1;
    ::dup2(2, 1);
    // An exception thrown in here passes through Handle and reaches the browser as an error reply.
    const int code = RunNativeHost(0, frames, [](const QList<LinkRequest>& links) {
        const QByteArray payload = JsonContext::Serialize(links);
        // The running instance would drop a larger message.
        if (payload.size() > LaunchLimits{}.MaxBytes) throw InvalidOperationError(QStringLiteral("too many links"));
        return Program::DeliverPayload(payload, true);
    });
    ::close(frames);
    return code;
}

// listName is allowed_origins for Chromium browsers and allowed_extensions for Firefox. Register
// compares the text with the file on disk, so a change in spacing alone causes every manifest to
// be rewritten.
QString BrowserBridge::Manifest(const QString& executable, const QString& listName, const QStringList& values)
{
    QByteArray out = "{\n";
    out += "  \"name\": " + Quoted(QString::fromLatin1(HostName)) + ",\n";
    out += "  \"description\": \"Tarnfetch\",\n";
    out += "  \"path\": " + Quoted(executable) + ",\n";
    out += "  \"type\": \"stdio\",\n";
    out += "  " + Quoted(listName) + ": [";
    for (qsizetype i = 0; i < values.size(); ++i) out += (i ? ",\n    " : "\n    ") + Quoted(values[i]);
    out += values.isEmpty() ? "]\n}" : "\n  ]\n}";
    return QString::fromUtf8(out);
}

} // namespace Tarnfetch
