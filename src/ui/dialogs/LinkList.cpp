#include "ui/dialogs/LinkList.h"

#include "core/media/MediaTools.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"
#include "ui/common/Icons.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

namespace Tarnfetch {

using Core::MediaTools;

namespace {

bool IsMagnet(const QString& link) { return link.startsWith(QLatin1String("magnet:?"), Qt::CaseInsensitive); }

// The last path part's extension, leading dots removed.
QString ExtensionOf(const QString& link)
{
    QString path = link;
    const QUrl uri(link, QUrl::StrictMode);
    if (uri.isValid() && !uri.isRelative() && !uri.scheme().isEmpty()) path = uri.path();
    const QString last = path.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    QString ext = last.mid(dot + 1);
    while (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
    return ext;
}

const QHash<QString, LinkKind>& ExtensionMap()
{
    static const QHash<QString, LinkKind> map = [] {
        QHash<QString, LinkKind> m;
        for (const LinkList::KindRow& row : LinkList::Kinds())
            for (const QString& ext : QString::fromLatin1(row.Extensions).split(u' ', Qt::SkipEmptyParts))
                m.insert(ext, row.Kind);
        return m;
    }();
    return map;
}

// A whole-text match of a pattern with "*" and "?", ignoring case; linear in
// practice and never exponential.
bool WildcardMatch(const QString& pattern, const QString& text)
{
    const QString p = pattern.toCaseFolded(), t = text.toCaseFolded();
    qsizetype pi = 0, ti = 0, star = -1, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == u'?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = ti;
        } else if (star >= 0) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    return pi == p.size();
}

class LinkRowDelegate : public CheckRowDelegate {
public:
    using CheckRowDelegate::CheckRowDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QPainter& p = *painter;
        PaintBackground(p, option);
        const LinkList* list = static_cast<const LinkList*>(index.model()->parent());
        const LinkEntry& e = list->ShownAt(index.row());
        const AppTheme::Palette& pal = AppTheme::Current();
        QRect r = Inner(option.rect);
        // "*,140" with 10 between: the check box with icon and name, then the host.
        const QRect hostRect(r.right() - 140 + 1, r.top(), 140, r.height());
        QRect left(r.left(), r.top(), r.width() - 150, r.height());
        const int box = PaintCheck(p, option, left, e.Checked ? Qt::Checked : Qt::Unchecked, true);
        left.setLeft(left.left() + box + 6);
        const LinkList::KindRow& kind = LinkList::RowOf(e.Kind);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::Paint(p, QRectF(left.left(), left.center().y() - 7, 14, 14), kind.Icon, kind.Colour);
        left.setLeft(left.left() + 14 + 8);
        p.setFont(Font(13));
        p.setPen(pal.Text);
        p.drawText(left, Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(e.Name, Qt::ElideRight, left.width()));
        p.setFont(Font(11.5));
        p.setPen(pal.SubText);
        p.drawText(hostRect, Qt::AlignVCenter | Qt::AlignRight,
                   p.fontMetrics().elidedText(e.Host, Qt::ElideRight, hostRect.width()));
    }
};

} // namespace

class LinkListModel : public CheckListModel {
public:
    explicit LinkListModel(LinkList* list) : CheckListModel(list), m_list(list) {}
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_list->m_shown.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_list->m_shown.size()) return {};
        const LinkEntry& e = m_list->ShownAt(index.row());
        switch (role) {
        case Qt::DisplayRole: return e.Name;
        case Qt::ToolTipRole: return e.Url;
        case Qt::CheckStateRole: return e.Checked ? Qt::Checked : Qt::Unchecked;
        default: return {};
        }
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (role != Qt::CheckStateRole || !index.isValid()) return false;
        m_list->SetChecked(index.row(), value.toInt() == Qt::Checked);
        return true;
    }

private:
    LinkList* m_list;
};

const QList<LinkList::KindRow>& LinkList::Kinds()
{
    static const QList<KindRow> rows{
        {LinkKind::Video, "Video", Icons::KindVideo, AppTheme::Rgb(0x8B5CF6),
         "mp4 mkv avi mov wmv flv webm m4v ts m2ts 3gp mpg mpeg vob m3u8 mpd"},
        {LinkKind::Audio, "Audio", Icons::KindAudio, AppTheme::Rgb(0xEC4899),
         "mp3 flac wav aac m4a ogg opus wma aiff alac ape mid midi"},
        {LinkKind::Archive, "Archives", Icons::KindArchive, AppTheme::Rgb(0xF59E0B),
         "zip rar 7z tar gz bz2 xz cab tgz tbz2 zst z 7zip"},
        {LinkKind::Program, "Programs", Icons::KindProgram, AppTheme::Rgb(0x3B82F6),
         "exe msi msix msp appx appxbundle apk xapk dmg pkg deb rpm bin msu crx xpi bat"},
        {LinkKind::Disc, "Disc images", Icons::KindDisc, AppTheme::Rgb(0x06B6D4), "iso img esd wim vhd vhdx vmdk"},
        {LinkKind::Document, "Documents", Icons::KindDocument, AppTheme::Rgb(0xEF4444),
         "pdf doc docx xls xlsx ppt pptx txt epub mobi azw3 djvu rtf csv"},
        {LinkKind::Image, "Images", Icons::KindImage, AppTheme::Rgb(0x10B981),
         "jpg jpeg png gif webp bmp svg heic tif tiff ico avif"},
        {LinkKind::Torrent, "Torrents", Icons::Magnet, AppTheme::Rgb(0x14B8A6), "torrent"},
        {LinkKind::Other, "Other", Icons::KindFile, AppTheme::Muted, ""},
    };
    return rows;
}

const LinkList::KindRow& LinkList::RowOf(LinkKind kind) { return Kinds()[int(kind)]; }

LinkKind LinkList::KindOf(const QString& link, bool isMediaPage)
{
    if (IsMagnet(link)) return LinkKind::Torrent;
    if (isMediaPage) return LinkKind::Video;
    const QString ext = ExtensionOf(link);
    if (ext.isEmpty()) return LinkKind::Other;
    return ExtensionMap().value(ext.toLower(), LinkKind::Other);
}

LinkEntry LinkList::NewEntry(const QString& link, const std::optional<QString>& suggestedName)
{
    const bool mediaPage = MediaTools::IsMediaUrl(link) && KindOf(link, false) == LinkKind::Other;
    const bool blankSuggestion = !suggestedName || suggestedName->trimmed().isEmpty();
    LinkEntry e;
    e.Url = link;
    QString name = suggestedName.value_or(QString());
    if (IsMagnet(link)) {
        e.Host = QStringLiteral("magnet");
        if (!suggestedName) {
            // The first "dn" parameter, found as [?&]dn=([^&]+).
            name = QStringLiteral("magnet");
            for (qsizetype at = link.indexOf(QLatin1String("dn=")); at >= 0;
                 at = link.indexOf(QLatin1String("dn="), at + 1)) {
                if (at == 0 || (link[at - 1] != u'?' && link[at - 1] != u'&')) continue;
                const qsizetype start = at + 3;
                qsizetype end = link.indexOf(u'&', start);
                if (end < 0) end = link.size();
                if (end == start) continue;
                QString value = link.mid(start, end - start);
                value.replace(u'+', u' ');
                name = QUrl::fromPercentEncoding(value.toUtf8());
                break;
            }
        }
    } else if (const QUrl uri(link, QUrl::StrictMode);
               uri.isValid() && !uri.isRelative() && !uri.scheme().isEmpty()) {
        e.Host = uri.host();
        if (blankSuggestion) {
            name = uri.path(QUrl::FullyDecoded).section(u'/', -1);
            if (name.isEmpty() || mediaPage) {
                name = uri.host() + uri.path(QUrl::FullyDecoded);
                if (uri.hasQuery()) name += u'?' + uri.query(QUrl::FullyDecoded);
            }
        }
    }
    e.Name = name.trimmed().isEmpty() ? link : name.trimmed();
    e.Kind = KindOf(link, mediaPage);
    e.Checked = true;
    return e;
}

LinkList::Matcher LinkList::NameMatcher(const QString& filterText)
{
    QStringList terms;
    for (const QString& part : filterText.split(u' ', Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty()) terms.append(part.trimmed());
    if (terms.isEmpty()) return [](const LinkEntry&) { return true; };
    return [terms](const LinkEntry& e) {
        for (const QString& term : terms) {
            if (term.contains(u'*') || term.contains(u'?')) {
                if (!WildcardMatch(term, e.Name)) return false;
            } else if (!e.Name.contains(term, Qt::CaseInsensitive) && !e.Url.contains(term, Qt::CaseInsensitive)) {
                return false;
            }
        }
        return true;
    };
}

LinkList::LinkList(QWidget* parent) : QWidget(parent), m_matcher(NameMatcher({}))
{
    auto* dock = new QVBoxLayout(this);
    dock->setContentsMargins(0, 0, 0, 0);
    dock->setSpacing(0);
    m_filter = new QLineEdit;
    m_filter->setPlaceholderText(L::T("Filter by name... (e.g. setup, *.zip, *2024*.pdf)"));
    m_filter->setClearButtonEnabled(true);
    dock->addWidget(m_filter);
    dock->addSpacing(8);
    m_chipRow = new QWidget;
    // Chips wrap with a small gap between lines and a wider one between chips.
    (new FlowLayout(m_chipRow, 4))->SetHorizontalSpacing(14);
    m_chipRow->setContentsMargins(0, 0, 0, 6);
    m_chipRow->hide();
    dock->addWidget(m_chipRow);
    m_summary = SummaryRow::Make(L::T("Only the links shown by the filters"));
    dock->addWidget(m_summary.Row);
    m_view = new CheckListView;
    m_model = new LinkListModel(this);
    m_view->setModel(m_model);
    m_view->setItemDelegate(new LinkRowDelegate(m_view));
    dock->addWidget(m_view, 1);

    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_matcher = NameMatcher(text);
        ApplyFilters();
    });
    connect(m_summary.All, &QAbstractButton::clicked, this, [this] { SetAll(true); });
    connect(m_summary.None, &QAbstractButton::clicked, this, [this] { SetAll(false); });
    UpdateSummary();
}

bool LinkList::Passes(const LinkEntry& e) const { return !(m_hidden & (1u << int(e.Kind))) && m_matcher(e); }

void LinkList::SetLinks(const QStringList& links, const std::function<std::optional<QString>(const QString&)>& title)
{
    QHash<QString, qsizetype> old;
    old.reserve(m_entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i) old.insert(m_entries[i].Url, i);
    QList<LinkEntry> entries;
    entries.reserve(links.size());
    for (const QString& link : links) {
        const auto it = old.constFind(link);
        entries.append(it != old.cend() ? m_entries[*it] : NewEntry(link, title ? title(link) : std::nullopt));
    }
    m_entries = std::move(entries);
    BuildKindBar();
    ApplyFilters();
}

QStringList LinkList::Chosen() const
{
    QStringList out;
    for (const LinkEntry& e : m_entries)
        if (e.Checked && Passes(e)) out.append(e.Url);
    return out;
}

void LinkList::SetChecked(int shownRow, bool value)
{
    if (shownRow < 0 || shownRow >= m_shown.size()) return;
    m_entries[m_shown[shownRow]].Checked = value;
    m_model->Changed(shownRow);
    UpdateSummary();
    emit SelectionChanged();
}

void LinkList::SetAll(bool value)
{
    for (int i : m_shown) m_entries[i].Checked = value;
    m_model->ChangedAll();
    UpdateSummary();
    emit SelectionChanged();
}

void LinkList::BuildKindBar()
{
    qDeleteAll(m_chips);
    m_chips.clear();
    int counts[9] = {};
    for (const LinkEntry& e : m_entries) ++counts[int(e.Kind)];
    for (const KindRow& row : Kinds()) {
        const int n = counts[int(row.Kind)];
        if (n == 0) continue;
        auto* chip = new QCheckBox(m_chipRow);
        chip->setText(L::T(QString::fromLatin1(row.Text)) + QStringLiteral(" (") + L::Number(n) + u')');
        QPixmap pm(QSize(13, 13) * 2);
        pm.setDevicePixelRatio(2);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            Icons::Paint(p, QRectF(0, 0, 13, 13), row.Icon, row.Colour);
        }
        chip->setIcon(QIcon(pm));
        chip->setIconSize(QSize(13, 13));
        QFont f = chip->font();
        f.setPixelSize(12);
        chip->setFont(f);
        AppTheme::SetFg(chip, "Text");
        chip->setChecked(!(m_hidden & (1u << int(row.Kind))));
        const LinkKind kind = row.Kind;
        connect(chip, &QCheckBox::toggled, this, [this, kind](bool on) {
            if (on) m_hidden &= ~(1u << int(kind));
            else m_hidden |= 1u << int(kind);
            ApplyFilters();
        });
        m_chipRow->layout()->addWidget(chip);
        m_chips.append(chip);
    }
    m_chipRow->setVisible(m_chips.size() > 1);
}

bool LinkList::ChipRowVisible() const { return !m_chipRow->isHidden(); }

void LinkList::ApplyFilters()
{
    m_shown.clear();
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        if (Passes(m_entries[i])) m_shown.append(int(i));
    m_model->Reset();
    UpdateSummary();
    emit SelectionChanged();
}

void LinkList::UpdateSummary()
{
    qsizetype chosen = 0;
    for (const LinkEntry& e : m_entries)
        if (e.Checked && Passes(e)) ++chosen;
    const qsizetype total = m_entries.size(), shown = m_shown.size();
    const bool warning = chosen == 0 && total > 0;
    QString text;
    if (warning) {
        text = L::T("Select at least one link.");
    } else {
        text = L::Plural(total, "{0} of {1} link will be downloaded", "{0} of {1} links will be downloaded",
                         L::Number(chosen), L::Number(total));
        if (shown < total)
            text += QStringLiteral("  ·  ") + L::F("{0} hidden by the filters", L::Number(total - shown));
    }
    m_summary.Set(text, warning);
}

QString LinkList::SummaryText() const { return m_summary.Line->text(); }

} // namespace Tarnfetch
