/*
 * Builds the modal settings window out of an AppSettings reference and reports to the caller
 * whether it was saved. ShowAsync creates the window and waits for it to finish; the constructor
 * runs one Build method per section, and each fills its controls from the settings and connects
 * their signals. After that, ApplyLiveRules, ValidateExtensions and UpdateTrackersCount keep
 * dependent controls in step with edits. Save, Cancel and Escape set Result before they close the
 * window, because ShowAsync reads it once the finished signal has come. The helpers at the top
 * give the sections one look.
 */
#include "ui/dialogs/SettingsDialog.h"
#include "ui/dialogs/ToolDialogParts.h"

#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "core/engine/DownloadManager.h"
#include "core/torrent/TorrentFront.h"
#include "platform/Executable.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"
#include "host/Shell.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace Tarnfetch {

using namespace Core;

namespace {

void SetPixelFont(QWidget* w, double px, int weight = 400)
{
    QFont f = w->font();
    f.setPixelSize(qRound(px));
    if (px != qRound(px)) f.setPointSizeF(px * 0.75);
    f.setWeight(QFont::Weight(weight));
    w->setFont(f);
}

// A section card: rounded, bordered, on the surface colour; painted from the
// theme in effect, so that a theme switch re-colours it.
class SectionCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTheme::Palette& pal = AppTheme::Current();
        QPainterPath path;
        // The half-pixel inset puts the centre of the 1-wide pen inside the widget on every side;
        // on the bare rect, half of the border would be clipped away.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(path, pal.Surface);
        p.setPen(QPen(pal.Border, 1));
        p.drawPath(path);
    }
};

// A label that toggles its check box when clicked, so that long labels can wrap.
class CheckLabel : public QLabel {
public:
    // The box is kept as a plain pointer and used unchecked, so it must not be null and must live
    // as long as the label. Check meets this by putting both in the same row.
    CheckLabel(const QString& text, QCheckBox* box) : QLabel(text), m_box(box)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        AppTheme::SetFg(this, "Text");
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Toggles only when the left button is released over the label, so dragging off before
        // letting go cancels the click. Going through toggle() emits toggled just as a click on
        // the box does, so handlers such as ApplyLiveRules run either way.
        if (e->button() == Qt::LeftButton && m_box->isEnabled() && rect().contains(e->position().toPoint()))
            m_box->toggle();
        QLabel::mouseReleaseEvent(e);
    }
    void changeEvent(QEvent* e) override
    {
        QLabel::changeEvent(e);
        // Disabling the whole row reaches the label as EnabledChange, and the text is then greyed
        // along with its box. BuildGeneral relies on this when the startup setting can't be read.
        if (e->type() == QEvent::EnabledChange) AppTheme::SetFg(this, isEnabled() ? "Text" : "SubText");
    }

private:
    QCheckBox* m_box;
};

// A check box with a wrapping label; box receives the check box.
QWidget* Check(QCheckBox*& box, const QString& text, bool checked, const QString& tip = {})
{
    // The row has no parent yet; the layout it is later added to takes it over. The state is set
    // before the caller can connect anything, so building a row never fires toggled handlers. The
    // box itself has no text, hence the accessible name, and the tip goes on all three widgets so
    // that it shows wherever the pointer rests.
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    box = new QCheckBox;
    box->setChecked(checked);
    box->setAccessibleName(text);
    auto* label = new CheckLabel(text, box);
    SetPixelFont(label, 13);
    l->addWidget(box, 0, Qt::AlignTop);
    l->addWidget(label, 1);
    if (!tip.isEmpty()) {
        row->setToolTip(tip);
        box->setToolTip(tip);
        label->setToolTip(tip);
    }
    return row;
}

QLineEdit* TextBox(const QString& text, const QString& placeholder = {})
{
    auto* box = new QLineEdit(text);
    box->setPlaceholderText(placeholder);
    SetPixelFont(box, 13);
    return box;
}

QPlainTextEdit* TextArea(const QString& text, int minHeight, int maxHeight, double px, const QString& placeholder = {})
{
    auto* box = new QPlainTextEdit;
    box->setPlainText(text);
    box->setPlaceholderText(placeholder);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setMinimumHeight(minHeight);
    box->setMaximumHeight(maxHeight);
    // Tab moves on to the next control instead of typing a tab character, so the keyboard can
    // leave the box.
    box->setTabChangesFocus(true);
    SetPixelFont(box, px);
    return box;
}

FlatButton* IconButton(const QString& icon, const QString& tip)
{
    auto* b = new FlatButton(FlatButton::Look::Ghost);
    b->SetIcon(icon, 17)->SetPadding({8, 7, 8, 7});
    b->setToolTip(tip);
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

FlatButton* GhostButton(const QString& icon, const QString& label, const QString& tip = {})
{
    auto* b = new FlatButton(FlatButton::Look::Ghost);
    b->SetIcon(icon, 16)->SetLabel(label)->SetSpacing(6);
    if (!tip.isEmpty()) b->setToolTip(tip);
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

// A row of a box that stretches and the buttons beside it.
QWidget* BoxWithButtons(QWidget* box, const QList<QWidget*>& buttons)
{
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    l->addWidget(box, 1);
    for (QWidget* b : buttons) l->addWidget(b);
    return row;
}

// Makes the two-column grid that AddRow fills: labels in column 0 take the spare width, controls
// in column 1 get at least controlWidth. The grid comes back through the reference and belongs to
// the returned holder, so it must not be used after the holder is gone.
QWidget* GridHolder(QGridLayout*& grid, int controlWidth, int rowSpacing)
{
    auto* holder = new QWidget;
    grid = new QGridLayout(holder);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(rowSpacing);
    grid->setColumnStretch(0, 1);
    grid->setColumnMinimumWidth(1, controlWidth);
    return holder;
}

QLabel* Selectable(const QString& text, const char* colour)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    SetPixelFont(label, 12);
    AppTheme::SetFg(label, colour);
    return label;
}

// The folder of the running program, or the current directory when the program's path comes back
// empty. The constructor bases the extension folder on it, and OpenExtensionFolder falls back to
// it.
QString ProgramFolder()
{
    const QString exe = Platform::Executable::Path();
    return exe.isEmpty() ? QDir::currentPath() : QFileInfo(exe).absolutePath();
}

} // namespace

// ---- the choice lists ---------------------------------------------------

QList<SettingsDialog::Entry> SettingsDialog::VideoQualities()
{
    // Each entry pairs the stored value with the text shown. The order matters beyond looks: Combo
    // selects the first entry when the stored value matches none, so "best" has to stay on top to
    // remain the fallback.
    return {{QStringLiteral("best"), L::T("Best available")},   {QStringLiteral("2160"), QStringLiteral("2160p (4K)")},
            {QStringLiteral("1440"), QStringLiteral("1440p (2K)")}, {QStringLiteral("1080"), QStringLiteral("1080p HD")},
            {QStringLiteral("720"), QStringLiteral("720p HD")},     {QStringLiteral("480"), QStringLiteral("480p")},
            {QStringLiteral("360"), QStringLiteral("360p")},        {QStringLiteral("m4a"), L::T("Audio only (M4A)")},
            {QStringLiteral("mp3"), L::T("Audio only (MP3)")}};
}

QList<SettingsDialog::Entry> SettingsDialog::CookieSources()
{
    return {{QString(), L::T("Use cookies sent by the extension only")},
            {QStringLiteral("chrome"), QStringLiteral("Chrome")},
            {QStringLiteral("edge"), QStringLiteral("Edge")},
            {QStringLiteral("firefox"), QStringLiteral("Firefox")},
            {QStringLiteral("brave"), QStringLiteral("Brave")},
            {QStringLiteral("chromium"), QStringLiteral("Chromium")},
            {QStringLiteral("vivaldi"), QStringLiteral("Vivaldi")},
            {QStringLiteral("opera"), QStringLiteral("Opera")}};
}

// Combo compares exactly, and BuildTorrent lowers the case of the stored mode first, so the values
// here must stay in lower case to be found.
QList<SettingsDialog::Entry> SettingsDialog::EncryptionModes()
{
    return {{QStringLiteral("prefer"), L::T("Prefer encryption")},
            {QStringLiteral("require"), L::T("Require encryption")},
            {QStringLiteral("allow"), L::T("Allow plain text")}};
}

QList<SettingsDialog::Entry> SettingsDialog::Themes()
{
    return {{QStringLiteral("system"), L::T("System")},
            {QStringLiteral("light"), L::T("Light")},
            {QStringLiteral("dark"), L::T("Dark")}};
}

// The names are not translated, so that speakers can find their own language whichever one is in
// effect. With no language stored, Combo shows the first entry, Vietnamese.
QList<SettingsDialog::Entry> SettingsDialog::Languages()
{
    return {{QStringLiteral("vi"), QStringLiteral("Tiếng Việt")}, {QStringLiteral("en"), QStringLiteral("English")}};
}

QString SettingsDialog::RecommendedTrackersUrl()
{
    return QStringLiteral("https://ngosang.github.io/trackerslist/trackers_best.txt");
}

// ---- categories -----------------------------------------------------------

QString SettingsDialog::CategoriesText(const std::optional<QList<DownloadCategory>>& categories)
{
    // Writes one line per category in the form ParseCategories reads back: a category "Movies"
    // with folder "/data/Movies" gives "Movies | /data/Movies", and one with a blank folder gives
    // just its name. No list at all gives empty text.
    QStringList lines;
    for (const DownloadCategory& c : categories.value_or(QList<DownloadCategory>{})) {
        const QString name = c.Name.value_or(QString());
        const QString folder = c.SaveFolder.value_or(QString());
        lines << (folder.trimmed().isEmpty() ? name : name + QStringLiteral(" | ") + folder);
    }
    return lines.join(QStringLiteral("\r\n"));
}

// Turns the edited text back into categories, in line order and with duplicates kept. Only the
// first bar separates name from folder, so "Movies | /data/a|b" gives the name "Movies" and the
// folder "/data/a|b". A line whose name is blank, such as "| /data", is dropped.
QList<DownloadCategory> SettingsDialog::ParseCategories(const QString& text)
{
    QList<DownloadCategory> out;
    // Either character ends a line. The "\r\n" written by CategoriesText therefore yields an empty
    // piece between the two, which SkipEmptyParts removes along with blank lines.
    static const QRegularExpression breaks(QStringLiteral("[\r\n]"));
    for (const QString& piece : text.split(breaks, Qt::SkipEmptyParts)) {
        const qsizetype bar = piece.indexOf(u'|');
        const QString name = (bar < 0 ? piece : piece.left(bar)).trimmed();
        if (name.isEmpty()) continue;
        out.append({name, bar < 0 ? QString() : piece.mid(bar + 1).trimmed()});
    }
    return out;
}

// ---- building helpers -----------------------------------------------------

QWidget* SettingsDialog::Section(const QString& icon, const QString& title, const QList<QWidget*>& controls)
{
    auto* card = new SectionCard;
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(16, 14, 16, 14);
    stack->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->setContentsMargins(0, 0, 0, 4);
    header->addWidget(new IconWidget(icon, 15, AppTheme::Accent), 0, Qt::AlignVCenter);
    auto* heading = new QLabel(title);
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    SetPixelFont(heading, 14, 600);
    AppTheme::SetFg(heading, "Text");
    header->addWidget(heading, 1);
    stack->addLayout(header);
    // Adding a control to the card's layout gives it the card as parent, which is why the Build
    // methods can create their controls without one. The list order is the order on screen, and
    // also the usual Tab order.
    for (QWidget* c : controls) stack->addWidget(c);
    return card;
}

QLabel* SettingsDialog::Caption(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    SetPixelFont(label, 12.5, 600);
    AppTheme::SetFg(label, "SubText");
    return label;
}

QLabel* SettingsDialog::Note(const QString& text, bool tallLines)
{
    auto* label = new QLabel;
    label->setWordWrap(true);
    SetPixelFont(label, 12);
    AppTheme::SetFg(label, "SubText");
    if (tallLines) {
        // Line height 18 for a 12-unit font.
        label->setTextFormat(Qt::RichText);
        // The text becomes part of HTML here, so it has to be escaped: a note such as
        // "about:debugging > This Firefox" holds characters that markup would otherwise interpret.
        label->setText(QStringLiteral("<div style=\"line-height:18px\">%1</div>").arg(text.toHtmlEscaped()));
    } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
    }
    // Assistive tools get the bare text, not the markup that the tall variant puts into the label.
    label->setAccessibleName(text);
    return label;
}

NumberBox* SettingsDialog::Number(int value, int minimum, int maximum)
{
    auto* box = new NumberBox(value, minimum, maximum);
    SetPixelFont(box, 13);
    box->setMinimumHeight(32);
    return box;
}

// Shows each entry's second part and keeps its first as item data, which TagOf reads back. The
// stored value is compared exactly, case included, and the first match wins: "1080" among the
// video qualities selects index 3.
QComboBox* SettingsDialog::Combo(const QList<Entry>& entries, const QString& value)
{
    auto* combo = new QComboBox;
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Wide enough for its longest entry: the grid's label column gives way.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    SetPixelFont(combo, 13);
    combo->setMinimumHeight(32);
    int selected = -1;
    for (int i = 0; i < entries.size(); ++i) {
        combo->addItem(entries[i].second, entries[i].first);
        if (selected < 0 && entries[i].first == value) selected = i;
    }
    // With no match, selected is still -1 and max turns it into 0, the first entry. Only an empty
    // list leaves the box without a selection.
    combo->setCurrentIndex(entries.isEmpty() ? -1 : std::max(selected, 0));
    // The size hint depends on the font and the items, so this has to come after both are set.
    combo->setMinimumWidth(combo->sizeHint().width());
    return combo;
}

// Gives the stored value of the selected entry. No box, no selection or data that isn't a string
// gives nullopt, which a caller can tell apart from an entry whose value is an empty string.
std::optional<QString> SettingsDialog::TagOf(const QComboBox* combo)
{
    if (!combo || combo->currentIndex() < 0) return std::nullopt;
    const QVariant tag = combo->currentData();
    if (tag.typeId() != QMetaType::QString) return std::nullopt;
    return tag.toString();
}

void SettingsDialog::AddRow(QGridLayout* grid, int row, const QString& label, QWidget* control)
{
    auto* text = new QLabel(label);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    SetPixelFont(text, 13);
    AppTheme::SetFg(text, "Text");
    // The buddy ties the label to its control for assistive tools. It also makes an ampersand in
    // the label mark a shortcut key, so a literal one in a row label has to be doubled.
    text->setBuddy(control);
    grid->addWidget(text, row, 0, Qt::AlignVCenter);
    grid->addWidget(control, row, 1, Qt::AlignVCenter);
}

// ---- the window ------------------------------------------------------------

SettingsDialog::Driver& SettingsDialog::TestDriver()
{
    // One driver shared by all settings windows, returned by reference so that a test can set or
    // clear it. While it is empty, ShowAsync schedules nothing extra.
    static Driver driver;
    return driver;
}

// Keeps a reference to the settings, not a copy, so they must outlive the window. Without a
// desktop service it makes its own, so m_desktop is never null in the methods that use it.
SettingsDialog::SettingsDialog(QWidget* owner, AppSettings& settings, std::shared_ptr<DesktopService> desktop)
    : QDialog(owner), m_settings(settings),
      m_desktop(desktop ? std::move(desktop) : std::make_shared<DesktopService>()),
      m_extensionFolder(ProgramFolder() + QStringLiteral("/extension"))
{
    setWindowTitle(L::T("Settings"));
    setWindowIcon(AppIcon());
    setModal(true);
    resize(600, 700);
    setMinimumHeight(420);
    ScreenFit::Attach(this);
    AppTheme::SetBg(this, "Bg");

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* body = new QWidget;
    AppTheme::SetBg(body, "Bg");
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(24, 20, 24, 20);
    stack->setSpacing(14);
    auto* heading = new QLabel(L::T("Settings"));
    heading->setTextFormat(Qt::PlainText);
    SetPixelFont(heading, 20, 600);
    AppTheme::SetFg(heading, "Text");
    stack->addWidget(heading);
    // The braces run the Build calls from left to right, which fixes the order on screen. All of
    // them must be done before ApplyLiveRules, which touches controls of both the General and the
    // torrent section.
    Sections = {BuildGeneral(), BuildRecognition(), BuildTorrent(), BuildWebUi(), BuildAppearance(), BuildBrowser()};
    for (QWidget* s : Sections) stack->addWidget(s);
    stack->addStretch();

    Scroll = new QScrollArea;
    Scroll->setWidget(body);
    // The body follows the width of the viewport, so long labels wrap instead of running out to
    // the side, where there is no scroll bar to reach them.
    Scroll->setWidgetResizable(true);
    Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Scroll->setFrameShape(QFrame::NoFrame);
    AppTheme::SetBg(Scroll->viewport(), "Bg");
    root->addWidget(Scroll, 1);

    QWidget* bar = nullptr;
    QHBoxLayout* row = ToolDialogParts::ActionBar(bar, "Surface");
    CancelButton = ToolDialogParts::ActionButton(L::T("Cancel"), false, 80);
    CancelButton->setFocusPolicy(Qt::StrongFocus);
    SaveButton = ToolDialogParts::ActionButton(L::T("Save"), true, 100, 16);
    SaveButton->setFocusPolicy(Qt::StrongFocus);
    row->addWidget(CancelButton);
    row->addWidget(SaveButton);
    root->addWidget(bar);

    connect(CancelButton, &QAbstractButton::clicked, this, [this] {
        Result = false;
        reject();
    });
    connect(SaveButton, &QAbstractButton::clicked, this, [this] {
        // The window is passed as a parameter, not captured: a coroutine copies its parameters
        // into its own frame, while captures stay in the lambda object, which is a temporary that
        // is gone once this statement ends.
        UiErrors::Spawn([](QPointer<SettingsDialog> self) -> QCoro::Task<> {
            const bool saved = co_await self->SaveAsync();
            // The window may have been destroyed during the save, in which case self is null and
            // nothing more is touched. A save that returns false leaves the window open for
            // further edits.
            if (saved && self) {
                // Has to be set before accept(), which emits finished; ShowAsync may resume right
                // there and reads Result to learn the outcome.
                self->Result = true;
                self->accept();
            }
        }(this));
    });

    // The boxes got their first state before any signal was connected, so the dependent controls
    // and the tracker count must be brought up to date once by hand.
    ApplyLiveRules();
    UpdateTrackersCount();
}

QWidget* SettingsDialog::BuildGeneral()
{
    const AppSettings& s = m_settings;
    QList<QWidget*> c;
    c << Caption(L::T("Default download folder"));
    DownloadFolderBox = TextBox(s.DownloadFolder.value_or(QString()));
    auto* browse = IconButton(Icons::Folder, L::T("Choose a folder"));
    connect(browse, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(BrowseAsync()); });
    c << BoxWithButtons(DownloadFolderBox, {browse});
    c << Check(DirectWriteBox, L::T("Write directly to the download folder"), s.DirectWrite);

    // The temporary folder's controls share one widget so that ApplyLiveRules can hide them
    // together when files are written directly to the download folder.
    TemporaryPanel = new QWidget;
    auto* panel = new QVBoxLayout(TemporaryPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(6);
    panel->addWidget(Caption(L::T("Temporary download folder")));
    TemporaryFolderBox = TextBox(s.TemporaryFolder.value_or(QString()), L::T("Windows temporary folder"));
    auto* browseTemp = IconButton(Icons::Folder, L::T("Choose a temporary folder"));
    auto* resetTemp = IconButton(Icons::Refresh, L::T("Use the default temporary location"));
    connect(browseTemp, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(BrowseTemporaryAsync()); });
    connect(resetTemp, &QAbstractButton::clicked, this, [this] { TemporaryFolderBox->clear(); });
    panel->addWidget(BoxWithButtons(TemporaryFolderBox, {browseTemp, resetTemp}));
    panel->addWidget(Note(L::T("HTTP and video downloads use this folder first. Completed files are moved to the download folder.")));
    c << TemporaryPanel;
    c << Note(L::T("Pause and resume an active HTTP or video download to apply this setting."));
    c << Check(SmartBox, L::T("Smart connection mode (auto-adjust threads based on file size)"), s.SmartConnections);
    c << Check(AltScheduleBox, L::T("Schedule alternative speed limits by hour"), s.AltSpeedScheduleEnabled);

    QGridLayout* grid = nullptr;
    QWidget* numbers = GridHolder(grid, 150, 10);
    ConnectionsBox = Number(s.Connections, 1, 32);
    MaxActiveBox = Number(s.MaxActive, 1, 20);
    SpeedLimitBox = Number(s.SpeedLimitKBps, 0, 10'000'000);
    UploadLimitBox = Number(s.UploadLimitKBps, 0, 10'000'000);
    AltDownloadBox = Number(s.AltDownloadLimitKBps, 0, 10'000'000);
    AltUploadBox = Number(s.AltUploadLimitKBps, 0, 10'000'000);
    AltStartBox = Number(s.AltSpeedStartHour, 0, 23);
    AltEndBox = Number(s.AltSpeedEndHour, 0, 23);
    QualityBox = Combo(VideoQualities(), s.MediaQuality.value_or(QString()));
    const QList<std::pair<const char*, QWidget*>> rows{
        {"Manual connections fallback (1–32)", ConnectionsBox},
        {"Simultaneous downloads", MaxActiveBox},
        {"Download speed limit (KB/s, 0 = unlimited)", SpeedLimitBox},
        {"Upload speed limit (KB/s, 0 = unlimited)", UploadLimitBox},
        {"Alternative download limit (KB/s)", AltDownloadBox},
        {"Alternative upload limit (KB/s)", AltUploadBox},
        {"Alternative schedule start hour (0–23)", AltStartBox},
        {"Alternative schedule end hour (0–23)", AltEndBox},
        {"Default video quality", QualityBox},
    };
    // A row's place in the list is its grid row, so inserting a pair moves the later ones down by
    // itself. The texts need fromUtf8 because the ranges contain an en dash, which a Latin-1
    // reading would garble.
    for (int i = 0; i < rows.size(); ++i) AddRow(grid, i, L::T(QString::fromUtf8(rows[i].first)), rows[i].second);
    c << numbers;

    c << Caption(L::T("Categories (Name | Save folder, one per line)"));
    const QString home = QDir::homePath();
    CategoriesBox = TextArea(CategoriesText(s.Categories), 68, 130, 12,
                             QStringLiteral("Movies | %1/Movies\nSoftware | %1/Software").arg(home));
    c << CategoriesBox;
    c << Caption(L::T("Read login cookies from browser for video downloads"));
    CookiesBox = Combo(CookieSources(), s.CookiesFromBrowser.value_or(QString()));
    c << CookiesBox;
    c << Note(L::T("Extension cookies take priority. Browser cookie reading may require closing the browser or using another profile."),
              false);
    c << Check(ClipboardBox, L::T("Watch the clipboard: offer copied file / video / magnet links"), s.MonitorClipboard);
    c << Check(RenameBox, L::T("Allow renaming a file before downloading"), s.AllowCustomFileName,
               L::T("A custom name applies when adding one file; batches keep their original names."));
    // Starts unchecked because the state is not part of the settings: it is asked from the system
    // just below.
    QWidget* startup = Check(StartupBox, L::T("Start with Windows"), false,
                             L::T("Windows startup runs in the system tray. Opening the app manually shows the main window."));
    try {
        // The query may throw. The window still opens then, but the row is disabled, so that
        // nobody changes a state that could not be read.
        StartupBox->setChecked(Shell::IsStartupRegistered());
    } catch (...) {
        StartupBox->setChecked(false);
        startup->setEnabled(false);
        const QString tip = L::T("Could not read the Windows startup setting.");
        startup->setToolTip(tip);
        // Check gave the box and the label their own tips, and a child's tip is shown before its
        // parent's, so the reason for the disabled row has to replace those as well.
        for (QWidget* w : startup->findChildren<QWidget*>()) w->setToolTip(tip);
    }
    c << startup;
    c << Check(AutoResumeBox, L::T("Resume unfinished downloads when the app starts"), s.AutoResume);
    c << Check(CloseToTrayBox, L::T("Close to system tray (keep downloads running in background)"), s.CloseToTray);

    connect(DirectWriteBox, &QCheckBox::toggled, this, [this] { ApplyLiveRules(); });
    connect(SmartBox, &QCheckBox::toggled, this, [this] { ApplyLiveRules(); });
    connect(AltScheduleBox, &QCheckBox::toggled, this, [this] { ApplyLiveRules(); });
    return Section(Icons::Download, L::T("General"), c);
}

QWidget* SettingsDialog::BuildRecognition()
{
    QList<QWidget*> c;
    auto* intro = new QLabel(L::T("File extensions to detect in copied links and browser downloads"));
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    SetPixelFont(intro, 12.5);
    AppTheme::SetFg(intro, "Text");
    c << intro;
    ExtensionsBox = TextArea(m_settings.RecognizedExtensions.value_or(QString()), 110, 180, 13,
                             QStringLiteral("zip exe torrent tar.gz"));
    c << ExtensionsBox;
    ExtensionWarning = new QLabel;
    ExtensionWarning->setTextFormat(Qt::PlainText);
    ExtensionWarning->setWordWrap(true);
    SetPixelFont(ExtensionWarning, 12);
    // The colour is fixed when the section is built, through a style sheet, unlike the labels
    // coloured by a theme role name.
    ExtensionWarning->setStyleSheet(QStringLiteral("color:%1;").arg(AppTheme::Danger.name()));
    ExtensionWarning->hide();
    c << ExtensionWarning;
    c << Note(L::T("Separate extensions with spaces, commas, semicolons or new lines. Leave empty to disable file-extension detection."));
    c << Note(L::T("Video pages and magnet links are detected separately. Links can always be added manually."));
    auto* restore = new FlatButton(FlatButton::Look::Plain);
    restore->SetLabel(L::T("Restore defaults"))->SetPadding({12, 6, 12, 6});
    restore->setFocusPolicy(Qt::StrongFocus);
    auto* restoreRow = new QWidget;
    auto* restoreLayout = new QHBoxLayout(restoreRow);
    restoreLayout->setContentsMargins(0, 0, 0, 0);
    restoreLayout->addWidget(restore);
    restoreLayout->addStretch();
    c << restoreRow;
    // Connected after the stored text is in place, so the check first runs on an edit. Restoring
    // the defaults changes the text too and therefore checks it again, which clears a warning left
    // by the old text.
    connect(ExtensionsBox, &QPlainTextEdit::textChanged, this, [this] { ValidateExtensions(); });
    connect(restore, &QAbstractButton::clicked, this,
            [this] { ExtensionsBox->setPlainText(QString::fromLatin1(DefaultRecognizedExtensions)); });
    return Section(Icons::KindFile, L::T("File recognition"), c);
}

QWidget* SettingsDialog::BuildTorrent()
{
    const AppSettings& s = m_settings;
    QList<QWidget*> c;
    c << Check(SeedAfterBox, L::T("Keep seeding torrents after they complete"), s.SeedAfterComplete);
    c << Check(AutoResumeSeedingBox, L::T("Auto-resume seeding unfinished torrents when opening app"), s.AutoResumeSeeding);

    QGridLayout* seeding = nullptr;
    QWidget* seedingHolder = GridHolder(seeding, 150, 8);
    // Built directly because Number takes whole numbers only and would cut a stored ratio of 1.5
    // down to 1.
    RatioBox = new NumberBox(s.SeedRatioLimit, 0, 100, 1, 0.1);
    SetPixelFont(RatioBox, 13);
    RatioBox->setMinimumHeight(32);
    RatioBox->setToolTip(L::T("0 = unlimited. Set to 1.0 or 1.5 to protect your account ratio without wasting bandwidth."));
    SeedHoursBox = Number(s.SeedTimeLimitHours, 0, 1000);
    SeedHoursBox->setToolTip(L::T("0 = unlimited. Most private trackers require 48 to 72 hours of seeding to avoid Hit & Run penalties."));
    AddRow(seeding, 0, L::T("Stop seeding when Ratio reaches (0 = unlimited)"), RatioBox);
    AddRow(seeding, 1, L::T("Stop seeding after (hours, 0 = unlimited)"), SeedHoursBox);
    c << seedingHolder;

    QGridLayout* network = nullptr;
    QWidget* networkHolder = GridHolder(network, 180, 8);
    ListenPortBox = Number(s.TorrentListenPort, 0, 65535);
    // Lower-cased to match the values in EncryptionModes: a stored "Require" selects "require",
    // and an unset mode counts as "prefer".
    EncryptionBox = Combo(EncryptionModes(), s.TorrentEncryptionMode.value_or(QStringLiteral("prefer")).toLower());
    QList<Entry> interfaces;
    // The interfaces are listed while the window is being built; one that comes up later is
    // offered only in a new window.
    for (const auto& [value, label] : TorrentFront::NetworkInterfaces()) interfaces.append({value, label});
    InterfaceBox = Combo(interfaces, s.TorrentBindInterface.value_or(QString()));
    AddRow(network, 0, L::T("Listening port (0 = auto)"), ListenPortBox);
    AddRow(network, 1, L::T("Protocol encryption"), EncryptionBox);
    AddRow(network, 2, L::T("Bind to network interface (VPN)"), InterfaceBox);
    c << networkHolder;

    c << Check(IpFilterBox, L::T("Enable IP filter blocklist (.dat / .p2p / CIDR)"), s.IpFilterEnabled);
    IpFilterPathBox = TextBox(s.IpFilterPath.value_or(QString()), L::T("Path to ipfilter.dat or guard.p2p"));
    IpFilterBrowse = IconButton(Icons::Folder, L::T("Choose IP filter file"));
    connect(IpFilterBrowse, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(BrowseIpFilterAsync()); });
    c << BoxWithButtons(IpFilterPathBox, {IpFilterBrowse});
    connect(IpFilterBox, &QCheckBox::toggled, this, [this] { ApplyLiveRules(); });

    c << Caption(L::T("Automatically add trackers to new torrents"));
    c << Note(L::T("Automatically add custom and online trackers when opening magnet links or .torrent files to boost peer connectivity and download speeds."));
    c << Caption(L::T("Custom tracker list (one per line):"));
    TrackersBox = TextArea(s.ExtraTrackers.value_or(QString()), 85, 150, 12.5,
                           QStringLiteral("udp://tracker.example.org:1337/announce\nhttp://tracker.example.org:80/announce"));
    c << TrackersBox;
    connect(TrackersBox, &QPlainTextEdit::textChanged, this, [this] { UpdateTrackersCount(); });
    c << Caption(L::T("Tracker list URL (auto-update daily):"));
    TrackersUrlBox = TextBox(s.ExtraTrackersUrl.value_or(QString()), RecommendedTrackersUrl());
    SetPixelFont(TrackersUrlBox, 12.5);
    UpdateTrackersButton = GhostButton(Icons::Refresh, L::T("Update trackers now"));
    connect(UpdateTrackersButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(UpdateTrackersNowAsync()); });
    // The address gets the whole row (the recommended one is long); both list buttons go below it.
    c << TrackersUrlBox;
    RecommendedButton = GhostButton(Icons::CheckCircle, L::T("Use recommended list"));
    connect(RecommendedButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(UseRecommendedListAsync()); });
    auto* wrap = new QWidget;
    // The flow layout lets the second button move to a line of its own when both don't fit side by
    // side, as can happen with longer translations.
    auto* flow = new FlowLayout(wrap, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    // Ghost buttons line their content up with the text above.
    wrap->setContentsMargins(-10, 0, 0, 0);
    flow->addWidget(UpdateTrackersButton);
    flow->addWidget(RecommendedButton);
    c << wrap;
    TrackerCount = Note(QString());
    // Note was called for its look. Its text is replaced by UpdateTrackersCount, before the
    // constructor returns and on each edit of the list, and that text is plain, without the markup
    // of the tall variant.
    TrackerCount->setTextFormat(Qt::PlainText);
    c << TrackerCount;
    return Section(Icons::Magnet, L::T("BitTorrent & Trackers"), c);
}

QWidget* SettingsDialog::BuildWebUi()
{
    const AppSettings& s = m_settings;
    QList<QWidget*> c;
    c << Check(WebUiBox, L::T("Enable built-in WebUI (remote control via browser)"), s.WebUiEnabled);
    c << Check(LanBox, L::T("Allow LAN access (bind to all network interfaces)"), s.WebUiAllowLan);
    QGridLayout* grid = nullptr;
    // Wider than the other grids: the password box's placeholder must show whole.
    QWidget* holder = GridHolder(grid, 260, 8);
    // A port of zero or below counts as not set and becomes 8080. Any other value goes to the box,
    // whose range starts at 1024, so a stored 80 shows as 1024.
    const int port = s.WebUiPort > 0 ? s.WebUiPort : 8080;
    WebPortBox = Number(port, 1024, 65535);
    const QString user = s.WebUiUsername.value_or(QString());
    // A blank name shows as "admin". Trimming only decides whether the name is blank; a stored
    // name is shown exactly as it is.
    UserBox = TextBox(user.trimmed().isEmpty() ? QStringLiteral("admin") : user);
    // Only a hash of the password is stored, so there is no text to show. The box starts empty in
    // either case, and the placeholder tells whether a password is set.
    const bool hasPassword = !s.WebUiPasswordHash.value_or(QString()).isEmpty();
    PasswordBox = TextBox(QString(), hasPassword ? L::T("Leave empty to keep current password")
                                                 : L::T("Leave empty for no password"));
    PasswordBox->setEchoMode(QLineEdit::Password);
    // Shown as "•"; a password box neither copies nor drags its text.
    PasswordBox->setStyleSheet(QStringLiteral("lineedit-password-character:8226;"));
    PasswordBox->setContextMenuPolicy(Qt::NoContextMenu);
    // Room for the longer placeholder whole, in either language: the text, the
    // frame's padding and border, and the line edit's own margins.
    {
        const QFontMetrics fm(PasswordBox->font());
        int widest = 0;
        for (const char* text : {"Leave empty to keep current password", "Leave empty for no password"})
            widest = std::max(widest, fm.horizontalAdvance(L::T(QString::fromLatin1(text))));
        // The additions come to 26: a placeholder 220 wide asks for 246. Both placeholders are
        // measured in the current language, so the width does not depend on which one is showing.
        PasswordBox->setMinimumWidth(widest + 2 * (8 + 1 + 2) + 4);
    }
    AddRow(grid, 0, L::T("WebUI port"), WebPortBox);
    AddRow(grid, 1, L::T("Username"), UserBox);
    AddRow(grid, 2, L::T("Password"), PasswordBox);
    c << holder;
    // The address shows the port the box holds (and Save keeps): a stored port out of
    // range shows as the box's clamped value, and an edit shows at once.
    WebAddressLine = Selectable(QString(), "SubText");
    const auto showAddress = [this] {
        WebAddressLine->setText(QStringLiteral("http://localhost:") +
                                QString::number(qRound(WebPortBox->ValueOr(8080))));
    };
    // valueChanged reports only later changes, so the first address has to be written by a direct
    // call. The label is the connection's context object, which ends the connection when the label
    // is destroyed.
    showAddress();
    connect(WebPortBox, &QDoubleSpinBox::valueChanged, WebAddressLine, showAddress);
    c << WebAddressLine;
    return Section(Icons::Link, L::T("WebUI (Remote Control)"), c);
}

QWidget* SettingsDialog::BuildAppearance()
{
    QGridLayout* grid = nullptr;
    QWidget* holder = GridHolder(grid, 180, 10);
    ThemeBox = Combo(Themes(), m_settings.Theme.value_or(QString()));
    LanguageBox = Combo(Languages(), m_settings.Language.value_or(QString()));
    AddRow(grid, 0, L::T("Theme"), ThemeBox);
    AddRow(grid, 1, L::T("Language"), LanguageBox);
    return Section(Icons::Sun, L::T("Appearance"), {holder});
}

QWidget* SettingsDialog::BuildBrowser()
{
    QList<QWidget*> c;
    c << Caption(L::T("Browser extension"));
    c << Note(L::T("Chromium (Chrome, Edge, Brave, Cốc Cốc, Opera): open extensions page, turn on Developer mode, \"Load unpacked\" and pick the folder below:"));
    // Falls back to the general extension folder when the Chromium one does not exist.
    // CopyExtensionPath makes the same choice, so keep the two alike or the copied path will
    // differ from the one shown.
    const QString chromium = QFileInfo(ChromiumFolder()).isDir() ? ChromiumFolder() : ExtensionFolder();
    c << Selectable(chromium, "Text");
    c << Note(L::T("Firefox: about:debugging > This Firefox > \"Load Temporary Add-on\" and pick manifest.json in the firefox folder:"));
    const QString firefox = (QFileInfo(FirefoxFolder()).isDir() ? FirefoxFolder() : ExtensionFolder()) +
                            QStringLiteral("/manifest.json");
    c << Selectable(firefox, "Text");
    c << Note(L::T("The browser link is registered automatically each time the app starts."), false);
    c << Note(L::T("To open .torrent files with ZEV by default, click the button below, then select Tarnfetch for .torrent in Windows Settings. You can also select it for MAGNET links."),
              false);
    CopyPathButton = GhostButton(Icons::Copy, L::T("Copy Chromium extension path"), ChromiumFolder());
    OpenFolderButton = GhostButton(Icons::Folder, L::T("Open extension folder"), ExtensionFolder());
    RegisterButton = GhostButton(Icons::Magnet, L::T("Set ZEV as default for .torrent and magnet links"));
    // Guard wraps handlers that finish at once; the ones that are coroutines are started with
    // Spawn.
    connect(CopyPathButton, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { CopyExtensionPath(); }); });
    connect(OpenFolderButton, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { OpenExtensionFolder(); }); });
    connect(RegisterButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(RegisterAssociationsAsync()); });
    auto* wrap = new QWidget;
    auto* flow = new FlowLayout(wrap, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    // Ghost buttons line their content up with the text above.
    wrap->setContentsMargins(-10, 0, 0, 0);
    flow->addWidget(CopyPathButton);
    flow->addWidget(OpenFolderButton);
    flow->addWidget(RegisterButton);
    c << wrap;
    return Section(Icons::Extension, L::T("Browser"), c);
}

// ---- live behaviour ----------------------------------------------------------

void SettingsDialog::ApplyLiveRules()
{
    // Works everything out afresh from the check boxes, so it can be called at any time and any
    // number of times once all sections exist. Of the alternative speed controls only the two
    // hours depend on the schedule box; the limits themselves stay editable.
    TemporaryPanel->setVisible(!DirectWriteBox->isChecked());
    ConnectionsBox->setEnabled(!SmartBox->isChecked());
    AltStartBox->setEnabled(AltScheduleBox->isChecked());
    AltEndBox->setEnabled(AltScheduleBox->isChecked());
    IpFilterPathBox->setEnabled(IpFilterBox->isChecked());
    IpFilterBrowse->setEnabled(IpFilterBox->isChecked());
}

void SettingsDialog::ValidateExtensions()
{
    try {
        // The parsed result is dropped; what counts is whether Parse throws. A FormatError carries
        // the message to show, and any other exception passes on to the caller.
        FileRecognition::Parse(ExtensionsBox->toPlainText());
        ExtensionWarning->hide();
    } catch (const FormatError& e) {
        ExtensionWarning->setText(e.Message());
        ExtensionWarning->show();
    }
}

void SettingsDialog::UpdateTrackersCount()
{
    const QStringList manual = TorrentFront::ParseTrackerList(TrackersBox->toPlainText());
    // Reads the list cached in the settings, not the address box, so editing the address leaves
    // the count as it is.
    const QStringList fromUrl = TorrentFront::ParseTrackerList(m_settings.CachedUrlTrackers);
    QSet<QString> all;
    // An address in both lists counts once, whatever its case, so the total can be below the sum
    // of the parts: 3 manual and 5 from the URL with one in common read as 7 active (3 manual, 5
    // from URL).
    for (const QString& t : manual + fromUrl) all.insert(t.toLower());
    TrackerCount->setText(L::F("{0} trackers active ({1} manual, {2} from URL).", L::Number(all.size()),
                               L::Number(manual.size()), L::Number(fromUrl.size())));
}

void SettingsDialog::CopyExtensionPath()
{
    m_desktop->SetClipboardText(QFileInfo(ChromiumFolder()).isDir() ? ChromiumFolder() : ExtensionFolder());
}

void SettingsDialog::OpenExtensionFolder()
{
    // Opens the program's own folder when there is no extension folder beside it.
    m_desktop->Open(QFileInfo(ExtensionFolder()).isDir() ? ExtensionFolder() : ProgramFolder());
}

void SettingsDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape is handled here so that it records the same outcome as the Cancel button. Other keys
    // keep QDialog's usual behaviour.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        Result = false;
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Shows the window and gives true only when it was closed by a successful save. The settings are
// taken by reference and used until the window is gone, so the caller must keep them alive until
// the task has finished and the deferred deletion has run.
QCoro::Task<bool> SettingsDialog::ShowAsync(QWidget* owner, AppSettings& settings, std::shared_ptr<DesktopService> desktop)
{
    QPointer<SettingsDialog> dialog = new SettingsDialog(owner, settings, std::move(desktop));
    dialog->open();
    // The driver runs from the event loop, after the wait below has begun; called directly, it
    // could close the window before anyone listened for finished. The window is the timer's
    // context, so the call lapses if the window goes first, and the driver is tested again because
    // it may have been cleared meanwhile.
    if (TestDriver()) QTimer::singleShot(0, dialog, [dialog] {
            if (dialog && TestDriver()) TestDriver()(*dialog);
        });
    co_await qCoro(dialog.data(), &QDialog::finished);
    // A null pointer means the window was destroyed during the wait, for example together with its
    // owner; that counts as not saved.
    if (!dialog) co_return false;
    // Result is still unset when the window was closed by some way other than Save, Cancel or
    // Escape, and this too counts as not saved.
    const bool saved = dialog->Result.value_or(false);
    // Deletion is deferred because the coroutine may be resumed from inside the finished signal,
    // while the window's own code is still on the call stack.
    dialog->deleteLater();
    co_return saved;
}

} // namespace Tarnfetch
