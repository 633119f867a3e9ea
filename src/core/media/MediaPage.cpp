// Reading a video page with yt-dlp's "-J" (a run that downloads nothing)
// and naming the page's files from what it says: the output name and every
// working name of both paths start with one stem, made here by the shared
// file-name rule and kept short enough for every ending they get.

#include "core/media/MediaDownloader.h"

#include "core/media/FileNameParts.h"
#include "core/media/MediaJson.h"
#include "core/model/FileNames.h"

namespace Tarnfetch::Core {
namespace {

// The longest start of s within max bytes of UTF-8 that ends between characters.
QString CutToBytes(const QString& s, qsizetype max)
{
    const QByteArray utf8 = s.toUtf8();
    if (utf8.size() <= max) return s;
    qsizetype end = max;
    // Back to the first byte of the character the limit splits.
    while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80) --end;
    return QString::fromUtf8(utf8.constData(), end);
}

qsizetype BytesOf(const QString& s)
{
    return s.toUtf8().size();
}

QString TrimmedEnd(QString s)
{
    while (!s.isEmpty() && (s.back() == u' ' || s.back() == u'.')) s.chop(1);
    return s;
}

constexpr qsizetype MaxTitleBytes = 150;
constexpr qsizetype MinStemBytes = 32;
// The final name leaves room for " (N)" and a copy's ".zevmove-" + 32 digits
// (FileNames' own limit).
constexpr qsizetype MaxOutputBytes = 200;
// "." and the 8 characters of WorkTag.
constexpr qsizetype TagBytes = 9;
// What yt-dlp puts after ".f" + format id + "." + extension on a fragment of
// a piece: ".part-Frag", up to 7 digits, ".part".
constexpr qsizetype FragmentBytes = 10 + 7 + 5;

} // namespace

QString MediaDownloader::WorkTag(const DownloadRecord& r)
{
    QString tag;
    for (QChar c : r.Id.value_or(QString()))
        if (c.isLetterOrNumber() && c.unicode() < 128 && tag.size() < 8) tag.append(c.toLower());
    return tag;
}

QString MediaDownloader::LiteralTemplate(const QString& text)
{
    // yt-dlp expands "$NAME" and a leading "~" in a template before it fills
    // the fields in; through a field's default they stay what they are.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'%') out += QStringLiteral("%%");
        else if (c == u'$') out += QStringLiteral("%(zev_dollar|$)s");
        else if (c == u'~' && i == 0) out += QStringLiteral("%(zev_tilde|~)s");
        else out += c;
    }
    return out;
}

QString MediaDownloader::NameStem(const Text& title, const Text& id, qsizetype budget)
{
    budget = std::max(budget, MinStemBytes);
    const QString name = title && !title->trimmed().isEmpty() ? FileNames::Sanitize(*title) : QString();
    if (!id || id->isEmpty()) {
        const QString alone = TrimmedEnd(CutToBytes(name, std::min(budget, MaxTitleBytes)));
        return alone.isEmpty() ? QStringLiteral("download") : alone;
    }
    const qsizetype titleShare = std::min({BytesOf(name), MaxTitleBytes, budget / 2});
    const qsizetype idRoom = budget - titleShare - (name.isEmpty() ? 2 : 3);
    // The brackets keep the ends of the id from being trimmed.
    const QString bracketed = FileNames::Sanitize(u'[' + CutToBytes(*id, idRoom) + u']');
    const QString cut =
        TrimmedEnd(CutToBytes(name, std::min(MaxTitleBytes, budget - BytesOf(bracketed) - 1)));
    return cut.isEmpty() ? bracketed : cut + u' ' + bracketed;
}

MediaDownloader::PageNames MediaDownloader::NamesFromJson(const QByteArray& json)
{
    simdjson::dom::parser parser;
    const MediaJson::Element root = MediaJson::Parse(parser, json);
    PageNames names;
    const Text id = MediaJson::String(root, "id");
    names.MediaId = id.value_or(QString());
    names.Extension = MediaJson::String(root, "ext").value_or(QString());
    if (names.Extension.isEmpty()) {
        // Else the extension of the name yt-dlp gives its output.
        std::optional<QString> name;
        simdjson::dom::array requested;
        if (const auto rd = MediaJson::Member(root, "requested_downloads");
            rd && !rd->get_array().get(requested) && requested.size() > 0) {
            const MediaJson::Element first = requested.at(0).value_unsafe();
            name = MediaJson::String(first, "_filename");
            if (!name) name = MediaJson::String(first, "filename");
        }
        if (!name) name = MediaJson::String(root, "_filename");
        if (!name) name = MediaJson::String(root, "filename");
        if (name) names.Extension = FileNameParts::ExtensionOf(FileNameParts::FilePart(*name)).mid(1);
    }

    // The endings yt-dlp gives the pieces of the formats it takes.
    qsizetype extension = std::max<qsizetype>(4, BytesOf(names.Extension));
    qsizetype piece = 0;
    for (const MediaJson::Element& f : MediaJson::RequestedFormats(root)) {
        const qsizetype ext = BytesOf(MediaJson::String(f, "ext").value_or(QString()));
        extension = std::max(extension, ext);
        piece = std::max(piece, 2 + BytesOf(MediaJson::String(f, "format_id").value_or(QString())) + 1 + ext);
    }
    // A merge or a fix-up writes stem + ".temp." + extension.
    piece = std::max(piece, 6 + extension);
    names.Budget = std::max(MinStemBytes, std::min(MaxOutputBytes - 1 - extension, 255 - TagBytes - piece - FragmentBytes));
    names.Stem = NameStem(MediaJson::String(root, "title"), id, names.Budget);
    return names;
}

QByteArray MediaDownloader::ReadPageJson()
{
    QStringList args{QStringLiteral("-J"), QStringLiteral("--no-warnings")};
    AddChoiceArgs(args);
    args << QStringLiteral("--") << Snapshot().Url.value_or(QString());
    ToolRun run(Item, Token, args);
    ChildProcess& process = run.Process();
    process.DrainErrorInBackground();
    QByteArray out = process.ReadAllOutput();
    const int code = process.WaitForExit();
    const QString errors = process.ErrorText();
    if (Token.stop_requested()) throw OperationCanceled();
    if (code != 0 || out.trimmed().isEmpty()) throw MediaTools::ToolFailure(errors, code);
    return out;
}

MediaDownloader::PageNames MediaDownloader::ReadPageNames()
{
    if (!m_page) m_page = NamesFromJson(ReadPageJson());
    return *m_page;
}

} // namespace Tarnfetch::Core
