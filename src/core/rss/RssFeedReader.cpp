// The feed reader module: feeds' XML read with pugixml.

#include "core/rss/RssModule.h"

#include "core/model/Errors.h"
#include "core/model/L.h"

#include <pugixml.hpp>

#include <cstring>
#include <vector>

namespace Tarnfetch::Core {

namespace {

// ---- the document --------------------------------------------------------

// The name without its namespace prefix.
const char* LocalName(const pugi::xml_node& node)
{
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Compares case-sensitively and ignores the prefix, so "media:title" counts as "title". Text and
// comment nodes do not match.
bool IsNamed(const pugi::xml_node& node, const char* local)
{
    return node.type() == pugi::node_element && std::strcmp(LocalName(node), local) == 0;
}

// Looks at direct children only. When none matches, the empty node returned tests false, and
// TrimmedValue turns it into an absent value.
pugi::xml_node FirstChild(const pugi::xml_node& parent, const char* local)
{
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (IsNamed(c, local)) return c;
    return {};
}

// Every node below root, in document order, without recursion (documents may nest deeply).
template <typename F>
void ForEachNode(const pugi::xml_node& root, F&& visit)
{
    pugi::xml_node n = root.first_child();
    while (n) {
        visit(n);
        // Children come before siblings. From a leaf, the walk climbs until some ancestor has a
        // next sibling, and it stops at root so that it does not leave the subtree.
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        if (!n || n == root) break;
        n = n.next_sibling();
    }
}

// Every text below the element, in document order (the element's value).
QString Value(const pugi::xml_node& element)
{
    // Joins text and CDATA at any depth, so "A <b>B</b>" reads as "A B". The bytes are converted
    // once, after the last piece.
    QByteArray text;
    ForEachNode(element, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
    });
    return QString::fromUtf8(text);
}

// Keeps a missing element (no value) apart from an empty one (empty string); AddArticle relies on
// the difference for titles.
std::optional<QString> TrimmedValue(const pugi::xml_node& element)
{
    if (!element) return std::nullopt;
    return Value(element).trimmed();
}

std::optional<QString> TrimmedAttribute(const pugi::xml_node& element, const char* name)
{
    const pugi::xml_attribute a = element.attribute(name);
    if (!a) return std::nullopt;
    return QString::fromUtf8(a.value()).trimmed();
}

// Every element below root, in document order.
template <typename F>
void ForEachDescendant(const pugi::xml_node& root, F&& visit)
{
    ForEachNode(root, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_element) visit(n);
    });
}

void AddArticle(QList<RssArticle>& out, const std::optional<QString>& title, const std::optional<QString>& link,
                const std::optional<QString>& date)
{
    // An entry without a usable link is dropped. An empty title element stays an empty title, and
    // an unreadable date costs only the date, not the article.
    if (!link || link->isEmpty()) return;
    RssArticle a;
    a.Title = title ? *title : *link;
    a.Link = *link;
    if (date) a.PublishedUtc = RssFeedParser::ParseDate(*date);
    out.append(std::move(a));
}

QList<RssArticle> ReadRss(const pugi::xml_node& root)
{
    QList<RssArticle> out;
    ForEachDescendant(root, [&](const pugi::xml_node& item) {
        if (!IsNamed(item, "item")) return;
        std::optional<QString> link;
        // An enclosure with a url attribute takes precedence over the link element, since it names
        // the file itself and not a page about it.
        const pugi::xml_node enclosure = FirstChild(item, "enclosure");
        if (enclosure && enclosure.attribute("url")) link = TrimmedAttribute(enclosure, "url");
        else link = TrimmedValue(FirstChild(item, "link"));
        AddArticle(out, TrimmedValue(FirstChild(item, "title")), link, TrimmedValue(FirstChild(item, "pubDate")));
    });
    return out;
}

// Serves as the second reading when ReadRss finds nothing. Entries are found at any depth below
// root.
QList<RssArticle> ReadAtom(const pugi::xml_node& root)
{
    QList<RssArticle> out;
    ForEachDescendant(root, [&](const pugi::xml_node& entry) {
        if (!IsNamed(entry, "entry")) return;
        std::vector<pugi::xml_node> enclosures, others;
        pugi::xml_node dated;
        // Sorts the links by their rel attribute and remembers the first "updated" or "published"
        // element, whichever the entry lists first.
        for (pugi::xml_node c = entry.first_child(); c; c = c.next_sibling()) {
            if (IsNamed(c, "link")) {
                const bool enclosure = QByteArray(c.attribute("rel").value()).toLower() == "enclosure";
                (enclosure ? enclosures : others).push_back(c);
            } else if (!dated && (IsNamed(c, "updated") || IsNamed(c, "published"))) {
                dated = c;
            }
        }
        // Enclosures go to the front, each group in document order, so the loop below takes
        // another link only when no enclosure has a non-blank href.
        enclosures.insert(enclosures.end(), others.begin(), others.end());
        std::optional<QString> link;
        for (const pugi::xml_node& l : enclosures) {
            const auto href = TrimmedAttribute(l, "href");
            if (href && !href->isEmpty()) {
                link = href;
                break;
            }
        }
        AddArticle(out, TrimmedValue(FirstChild(entry, "title")), link, TrimmedValue(dated));
    });
    return out;
}

class LoadedRssModule final : public RssModule {
public:
    QList<RssArticle> ReadFeed(const QByteArray& utf8) override
    {
        // Owns all nodes handed to the readers. The articles hold their own strings, so they
        // outlive it.
        pugi::xml_document doc;
        // No DOCTYPE node and no entity of its own: the DOCTYPE is skipped unread.
        constexpr unsigned Options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
        const pugi::xml_parse_result result =
            doc.load_buffer(utf8.constData(), size_t(utf8.size()), Options, pugi::encoding_utf8);
        // Must precede the general check, because pugixml reports a document without a root
        // element as a failure too, and here that means an empty feed.
        if (result.status == pugi::status_no_document_element) return {};
        if (!result)
            throw FormatError(L::F("The feed is not valid XML: {0} (offset {1}).",
                                   QString::fromUtf8(result.description()), qint64(result.offset)));
        const pugi::xml_node root = doc.document_element();
        if (!root) return {};
        // The root's name is not examined: the format is settled by which reading yields articles.
        QList<RssArticle> articles = ReadRss(root);
        if (articles.isEmpty()) articles = ReadAtom(root);
        return articles;
    }
};

// Announced as the module loads; lives as long as the process.
[[maybe_unused]] const bool Announced = (RssModule::Provide(*new LoadedRssModule), true);

} // namespace

} // namespace Tarnfetch::Core
