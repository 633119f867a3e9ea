/*
 * Collects links and options for new downloads and hands them back as one AddResult, or as nothing
 * when the dialog closes any other way. A change of the link text restarts a timer that starts a
 * probe; a torrent, a playlist or a list of links then has its own field in the side column.
 * Submit reads the links again, probes first where that is needed, and builds the requests from
 * what is selected. The dialog can close during an await, so code that carries on afterwards
 * checks for that first. Closing goes through done(), which ends the probes and lets ShowAsync
 * take the result and delete the dialog.
 */
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/dialogs/ToolDialogParts.h"

#include "core/engine/BlankText.h"
#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/Format.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "core/torrent/TorrentMeta.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/LinkList.h"
#include "ui/dialogs/PlaylistList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>


namespace Tarnfetch {

using namespace Core;

namespace {

// The extension of a name's last path part, with its dot; empty for none.
QString ExtensionOf(const QString& name)
{
    // Both kinds of slash are cut, so a dot in a folder name does not count: "a.b/file" has no
    // extension.
    const QString last = name.section(u'/', -1).section(u'\\', -1);
    const int dot = last.lastIndexOf(u'.');
    // A trailing dot counts as no extension, while a leading one does count: "a.tar.gz" gives
    // ".gz" and ".profile" gives ".profile".
    if (dot < 0 || dot == last.size() - 1) return {};
    return last.mid(dot);
}

std::optional<QUrl> AbsoluteUri(const QString& text)
{
    // A bare name such as "file.zip" has no scheme and is rejected as relative.
    const QUrl uri(text, QUrl::StrictMode);
    if (!uri.isValid() || uri.isRelative() || uri.scheme().isEmpty()) return std::nullopt;
    return uri;
}

// A label that cuts its text with an ellipsis when too narrow.
class ElideLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The small fixed width keeps a long text from widening the dialog; the height still follows
    // the font.
    QSize minimumSizeHint() const override { return {10, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {10, QLabel::sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        // The text is cut while painting, so it follows each change of width and text() keeps the
        // full string.
        p.drawText(contentsRect(), Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

// A square tile in the accent's soft colour behind the info panel's icon.
class IconTile : public QWidget {
public:
    IconTile(IconWidget* icon)
    {
        setFixedSize(36, 36);
        auto* l = new QVBoxLayout(this);
        // A tile of 36 less 9 on either side leaves 18, the size of the icon that BuildLayout puts
        // in.
        l->setContentsMargins(9, 9, 9, 9);
        l->addWidget(icon);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::Soft(AppTheme::Accent));
        p.drawRoundedRect(QRectF(rect()), 9, 9);
    }
};

QLabel* Text13(const QString& text, double px, int weight, const char* key)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    // Pixel sizes are whole numbers here, rounded half up: 12.5 becomes 13.
    f.setPixelSize(int(px + 0.5));
    f.setWeight(QFont::Weight(weight));
    l->setFont(f);
    AppTheme::SetFg(l, key);
    return l;
}

QSet<AddDownloadDialog*>& OpenDialogs()
{
    // Holds each dialog from its constructor until done() or the destructor removes it.
    static QSet<AddDownloadDialog*> open;
    return open;
}

} // namespace

bool AddDownloadDialog::StartsWithMagnet(const QString& text)
{
    return text.startsWith(QLatin1String("magnet:?"), Qt::CaseInsensitive);
}

AddDownloadDialog::Limits& AddDownloadDialog::Timeouts()
{
    // Returned by reference, so a changed limit applies to every later reader.
    static Limits limits;
    return limits;
}

std::function<void(AddDownloadDialog&)>& AddDownloadDialog::Opened()
{
    // Empty until someone sets it; ShowAsync then skips the call.
    static std::function<void(AddDownloadDialog&)> hook;
    return hook;
}

void AddDownloadDialog::CloseAll()
{
    // values() makes a copy. reject() leads to done(), which removes the dialog from the set while
    // this loop runs.
    for (AddDownloadDialog* d : OpenDialogs().values()) d->reject();
}

QCoro::Task<std::optional<AddResult>> AddDownloadDialog::ShowAsync(QWidget* owner, QList<LinkRequest> requests,
                                                                   DownloadManager& manager, bool batch)
{
    auto* dialog = new AddDownloadDialog(owner, requests, manager, batch);
    QPointer<AddDownloadDialog> guard(dialog);
    // open() returns at once, so the end of the dialog has to be awaited below.
    dialog->open();
    if (Opened()) {
        // The hook runs from the event loop, when this coroutine is already waiting. If it closes
        // the dialog straight away, the finished signal is still caught.
        QTimer::singleShot(0, dialog, [guard] {
            if (guard && !guard->m_closed) Opened()(*guard);
        });
    }
    // A dialog that is already closed sends no further finished signal, and waiting for one would
    // never end.
    if (!dialog->m_closed) co_await qCoro(dialog, &QDialog::finished);
    // The dialog is a child of the owner and may have been destroyed with it during the wait.
    if (!guard) co_return std::nullopt;
    // Submit is what fills Result, so a cancelled dialog returns nothing here.
    std::optional<AddResult> result = std::move(dialog->Result);
    dialog->deleteLater();
    co_return result;
}

// Batch mode is on when the caller asks for it, when there is more than one request, or when a
// request carries the Batch flag. The order of the body matters: BuildLayout creates the widgets,
// the values are filled in next, and the signals of the value boxes are connected last, so that
// filling them starts no probe and does not count as typing.
AddDownloadDialog::AddDownloadDialog(QWidget* owner, const QList<LinkRequest>& requests, DownloadManager& manager,
                                     bool batch)
    : QDialog(owner), Settings(manager.Settings), IsBatch(batch || requests.size() > 1 || [&] {
          for (const LinkRequest& r : requests)
              if (r.Batch) return true;
          return false;
      }()),
      m_manager(manager)
{
    OpenDialogs().insert(this);
    // Keyed by the trimmed link, so that RequestFor can later give a line of the link box its
    // cookies, referrer and file name back. Requests without a link are dropped.
    for (const LinkRequest& r : requests)
        if (!IsBlank(r.Url)) RequestsByUrl.Set(r.Url->trimmed(), r);

    setWindowTitle(IsBatch ? L::T("Batch download") : L::T("Add download"));
    setWindowIcon(AppIcon());
    setModal(true);
    BuildLayout();
    // Set before the resize, because FittedHeight never returns less than the minimum height.
    setMinimumSize(600, 420);
    resize(640, FittedHeight());
    if (owner) {
        const QRect o = owner->frameGeometry();
        move(o.center() - QPoint(width() / 2, height() / 2));
    }
    // On a small screen this can lower the minimum size set above.
    ScreenFit::Attach(this);

    // From here on the text of the box decides which links there are; the stored requests only add
    // details to them.
    LinkBox->setPlainText(RequestsByUrl.Keys.join(u'\n'));

    // The video-page box, judged over every given request.
    bool allPlain = !requests.isEmpty();
    // A single link that is neither a known non-media file nor a torrent clears the flag. With no
    // requests at all it starts out false, but the loops below then find nothing and the box stays
    // off.
    for (const LinkRequest& r : requests) {
        const QString url = r.Url.value_or(QString()), name = r.FileName.value_or(QString());
        if (!(MediaTools::HasNonMediaExtension(url) || MediaTools::HasNonMediaExtension(name) ||
              DownloadManager::IsTorrentSource(url)))
            allPlain = false;
    }
    bool videoPage = false;
    if (!allPlain) {
        // The first request with an explicit choice decides for the whole dialog: unset, false,
        // true gives false. Without any choice, one video or audio request is enough to apply the
        // setting.
        const LinkRequest* explicitChoice = nullptr;
        for (const LinkRequest& r : requests)
            if (r.UseYtDlp) {
                explicitChoice = &r;
                break;
            }
        if (explicitChoice) {
            videoPage = *explicitChoice->UseYtDlp;
        } else {
            for (const LinkRequest& r : requests)
                if (MediaTools::IsVideoOrAudio(r.Url.value_or(QString()), r.FileName.value_or(QString()), r.Media))
                    videoPage = Settings.UseYtDlp;
        }
    }
    VideoPageMode->setChecked(videoPage);

    // The first request from the browser names the file and the referrer.
    const LinkRequest* browser = nullptr;
    for (const QString& key : RequestsByUrl.Keys) {
        const LinkRequest* r = RequestsByUrl.Find(key);
        if (!r->Referrer.value_or(QString()).isEmpty() || !r->Cookies.value_or(QString()).isEmpty() ||
            !r->FileName.value_or(QString()).isEmpty()) {
            browser = r;
            break;
        }
    }
    if (browser && !IsBlank(browser->FileName)) {
        // Kept apart from the name box, so that Submit can take a missing extension from it.
        ProbedName = *browser->FileName;
        SetName(*browser->FileName);
    }
    ReferrerBox->setText(browser ? ToolDialogParts::WithoutControls(browser->Referrer.value_or(QString())) : QString());
    ReferrerBox->setPlaceholderText(browser ? L::T("(from the browser, with its cookies)")
                                            : L::T("(optional) the page that links the file, for servers that check it"));
    FolderBox->setText(Settings.DownloadFolder.value_or(QString()));

    // The item data carries the category name and is empty for none. Submit and the folder handler
    // read the data, so the translated text does not matter to them.
    CategoryList->addItem(L::T("(None)"), QString());
    if (Settings.Categories)
        for (const DownloadCategory& c : *Settings.Categories)
            if (!IsBlank(c.Name)) CategoryList->addItem(*c.Name, *c.Name);
    CategoryList->setCurrentIndex(0);

    FillQualities(std::nullopt);
    // An invalid value stands for no subtitles; Submit then leaves the languages unset.
    SubtitleList->addItem(L::T("No subtitles"), QVariant());
    SubtitleList->addItem(L::T("Vietnamese"), QStringLiteral("vi"));
    SubtitleList->addItem(L::T("English"), QStringLiteral("en"));
    SubtitleList->addItem(L::T("Vietnamese and English"), QStringLiteral("vi,en"));
    SubtitleList->setCurrentIndex(0);
    AutoSubtitles->setChecked(false);
    AutoSubtitles->setEnabled(false);
    PlaylistFolderBox->setChecked(true);

    // Each start() begins the wait anew, so the probe comes 500 ms after the last change of the
    // text.
    ProbeTimer.setInterval(500);
    ProbeTimer.setSingleShot(true);

    // Text patterns in any case: a native picker may match them case-sensitively.
    PickTextFiles = [this] {
        return PickFilesAsync(this, L::T("Import TXT"), L::T("Text files") + QStringLiteral(" (*.txt *.TXT *.Txt)"));
    };
    PickTorrentFiles = [this] {
        return PickFilesAsync(this, L::T("Choose .torrent file..."), QStringLiteral("Torrent (*.torrent *.TORRENT)"));
    };
    PickFolder = [this](QString start) { return PickDirectoryAsync(this, L::T("Choose a folder"), start); };

    // Events.
    connect(&ProbeTimer, &QTimer::timeout, this, [this] { StartProbe(); });
    connect(LinkBox, &QPlainTextEdit::textChanged, this, [this] { ProbeTimer.start(); });
    connect(ScanButton, &QAbstractButton::clicked, this, [this] {
        // Scanning again retries a magnet link that was probed without a result. One still being
        // fetched, or whose torrent is already loaded, is not forgotten.
        if (!m_magnet && !TorrentSource && LastProbedLink && StartsWithMagnet(*LastProbedLink)) LastProbedLink.reset();
        StartProbe();
    });
    connect(VideoPageMode, &QCheckBox::toggled, this, [this] {
        // This can only hide the playlist box: a hidden one fails the last test and stays hidden.
        PlaylistBox->setVisible(VideoPageMode->isChecked() && PlaylistBox->isChecked() && !PlaylistBox->isHidden());
        // A change made while m_changingModes is set starts no probe of its own; the code that
        // made it decides about that.
        if (m_changingModes) return;
        // The link itself has not changed, so it has to be forgotten to be probed again in the new
        // mode.
        LastProbedLink.reset();
        StartProbe();
    });
    connect(PlaylistBox, &QCheckBox::toggled, this, [this] {
        if (m_changingModes) return;
        LastProbedLink.reset();
        StartProbe();
    });
    connect(QualityList, &QComboBox::currentIndexChanged, this, [this] {
        // IsMedia is false for every link while video-page mode is off, so choosing an audio
        // format switches the mode on and probes once more.
        const QString tag = QualityList->currentData().toString();
        if ((tag == u"mp3" || tag == u"m4a") && !VideoPageMode->isChecked()) {
            SetModes([&] { VideoPageMode->setChecked(true); });
            LastProbedLink.reset();
            StartProbe();
        }
    });
    connect(SubtitleList, &QComboBox::currentIndexChanged, this,
            [this](int index) { AutoSubtitles->setEnabled(index > 0); });
    // Index 0 is "No subtitles", where automatic ones make no sense. The tick itself is kept,
    // which is why Submit also looks at the enabled state.
    connect(CategoryList, &QComboBox::currentIndexChanged, this, [this] {
        const QString name = CategoryList->currentData().toString();
        if (name.isEmpty() || !Settings.Categories) return;
        for (const DownloadCategory& c : *Settings.Categories)
            if (c.Name == name) {
                // A category with a folder of its own replaces whatever the folder box holds; one
                // without leaves it as it is.
                if (!IsBlank(c.SaveFolder)) FolderBox->setText(*c.SaveFolder);
                return;
            }
    });
    connect(NameBox, &QLineEdit::textChanged, this, [this](const QString& text) {
        // SettingName marks the dialog's own writes. Clearing the box by hand lets automatic names
        // in again.
        if (!SettingName) NameEdited = !text.trimmed().isEmpty();
    });
    // A header cannot carry control characters; keep them out of the box.
    ToolDialogParts::RefuseControls(ReferrerBox);
    connect(Links_, &LinkList::SelectionChanged, this, [this] { UpdateNameRowVisibility(); });
    connect(CancelButton, &QAbstractButton::clicked, this, [this] { reject(); });
    connect(AddPausedButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(Submit(false)); });
    connect(DownloadNowButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(Submit(true)); });
    connect(PasteButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(ImportClipboardAsync()); });
    connect(ImportButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(ImportTextFilesAsync()); });
    connect(TorrentButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(PickTorrentAsync()); });
    // The link box sees its key presses before the dialog does, so Ctrl+Enter has to be caught
    // there.
    LinkBox->installEventFilter(this);
}

AddDownloadDialog::~AddDownloadDialog()
{
    OpenDialogs().remove(this);
    // The dialog can be destroyed with its owner without passing through done(). The stop is only
    // requested here; nothing waits for the probes to end.
    if (m_probe) m_probe->Source.request_stop();
    if (m_magnet) m_magnet->Source.request_stop();
}

QLabel* AddDownloadDialog::Label(const QString& text) { return Text13(text, 12.5, 600, "SubText"); }

QWidget* AddDownloadDialog::Field(const QString& label, QWidget* control)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    l->addWidget(Label(label));
    l->addWidget(control);
    return w;
}

QWidget* AddDownloadDialog::SideField(const QString& label, QWidget* list, QWidget* extra)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    auto* title = Label(label);
    title->setContentsMargins(0, 0, 0, 6);
    l->addWidget(title);
    l->addWidget(list, 1);
    if (extra) l->addWidget(extra);
    // Starts hidden. UpdateSide and Submit use isHidden() of these fields as their state, which
    // works even while the dialog itself is not on screen.
    w->hide();
    return w;
}

// Creates the widgets that the constructor then fills and connects, so it has to run before both.
// The form lies in a scroll area in column 0, the side column in column 1, and the action bar
// spans the bottom.
void AddDownloadDialog::BuildLayout()
{
    AppTheme::SetBg(this, "Surface");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: logo and title.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 20, 24, 12);
    header->setSpacing(12);
    auto* logo = new QLabel;
    logo->setPixmap(AppTheme::LogoMark(30, devicePixelRatioF()));
    logo->setFixedSize(30, 30);
    header->addWidget(logo);
    header->addWidget(Text13(windowTitle().isEmpty() ? (IsBatch ? L::T("Batch download") : L::T("Add download"))
                                                     : windowTitle(),
                             19, 600, "Text"),
                      1, Qt::AlignVCenter);
    root->addLayout(header);

    // Body: the form and the side column.
    auto* bodyWidget = new QWidget;
    m_body = new QGridLayout(bodyWidget);
    m_body->setContentsMargins(24, 0, 24, 18);
    m_body->setHorizontalSpacing(0);
    root->addWidget(bodyWidget, 1);

    m_form = new QWidget;
    auto* form = new QVBoxLayout(m_form);
    form->setContentsMargins(0, 0, 4, 0);
    form->setSpacing(12);

    // 1. Links.
    auto* links = new QWidget;
    auto* ll = new QVBoxLayout(links);
    ll->setContentsMargins(0, 0, 0, 0);
    ll->setSpacing(6);
    ll->addWidget(Label(L::T("Links")));
    LinkBox = new QPlainTextEdit;
    LinkBox->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab moves on to the next field instead of being typed into the links.
    LinkBox->setTabChangesFocus(true);
    LinkBox->setFixedHeight(IsBatch ? 160 : 92);
    LinkBox->setPlaceholderText(L::T("https://...   or chapter_[01-25].zip / part[a-z].rar — one link per line"));
    ll->addWidget(LinkBox);
    auto* buttons = new QWidget;
    auto* flow = new FlowLayout(buttons, 0);
    buttons->setContentsMargins(0, 0, 0, 0);
    auto ghost = [&](const QString& icon, const QString& text) {
        auto* b = new FlatButton(FlatButton::Look::Ghost);
        b->SetIcon(icon, 14)->SetLabel(text)->SetPadding({10, 5, 10, 5});
        flow->addWidget(b);
        return b;
    };
    PasteButton = ghost(Icons::Copy, L::T("Paste clipboard"));
    ImportButton = ghost(Icons::OpenExternal, L::T("Import TXT"));
    ScanButton = ghost(Icons::Search, L::T("Scan links"));
    ll->addWidget(buttons);
    TorrentButton = new FlatButton(FlatButton::Look::Ghost);
    TorrentButton->SetIcon(Icons::Magnet, 14)->SetLabel(L::T("Choose .torrent file..."))->SetPadding({8, 5, 8, 5});
    TorrentButton->SetSpacing(6);
    ll->addWidget(TorrentButton, 0, Qt::AlignLeft);

    InfoPanel = new QWidget;
    InfoPanel->setObjectName(QStringLiteral("InfoPanel"));
    AppTheme::SetBg(InfoPanel, "Bg");
    // The selector names the panel, so the rounded corners do not spread to the widgets inside it.
    InfoPanel->setStyleSheet(QStringLiteral("#InfoPanel{border-radius:10px;}"));
    auto* info = new QHBoxLayout(InfoPanel);
    info->setContentsMargins(12, 10, 12, 10);
    info->setSpacing(12);
    InfoIcon = new IconWidget(Icons::List, 18, AppTheme::Accent);
    info->addWidget(new IconTile(InfoIcon), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    InfoTitle = new ElideLabel;
    InfoTitle->setTextFormat(Qt::PlainText);
    QFont tf = InfoTitle->font();
    tf.setWeight(QFont::DemiBold);
    InfoTitle->setFont(tf);
    AppTheme::SetFg(InfoTitle, "Text");
    InfoDetail = Text13(QString(), 12, 400, "SubText");
    InfoDetail->setWordWrap(true);
    texts->addStretch();
    texts->addWidget(InfoTitle);
    texts->addWidget(InfoDetail);
    texts->addStretch();
    info->addLayout(texts, 1);
    InfoPanel->hide();
    ll->addSpacing(6);
    ll->addWidget(InfoPanel);
    form->addWidget(links);

    // 2-3. The hidden video-page box and the playlist box.
    VideoPageMode = new QCheckBox;
    VideoPageMode->hide();
    form->addWidget(VideoPageMode);
    PlaylistBox = new QCheckBox(L::T("Read playlist or channel and choose items"));
    PlaylistBox->hide();
    form->addWidget(PlaylistBox);

    // 4. Name.
    NameBox = new QLineEdit;
    NameBox->setPlaceholderText(L::T("(automatic, from the server)"));
    NameRow = Field(L::T("File name"), NameBox);
    NameRow->hide();
    form->addWidget(NameRow);

    // 5. Media options.
    MediaOptions = new QWidget;
    auto* media = new QVBoxLayout(MediaOptions);
    media->setContentsMargins(0, 0, 0, 0);
    media->setSpacing(8);
    QualityList = new QComboBox;
    SubtitleList = new QComboBox;
    AutoSubtitles = new QCheckBox(L::T("Include automatic subtitles"));
    media->addWidget(Field(L::T("Quality"), QualityList));
    media->addWidget(Field(L::T("Subtitles"), SubtitleList));
    media->addWidget(AutoSubtitles);
    MediaOptions->hide();
    form->addWidget(MediaOptions);

    // 6. Folder.
    auto* folder = new QWidget;
    auto* fl = new QHBoxLayout(folder);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(6);
    FolderBox = new QLineEdit;
    fl->addWidget(FolderBox, 1);
    auto* browse = new FlatButton(FlatButton::Look::Plain);
    browse->SetIcon(Icons::Folder, 16)->SetPadding({9, 6, 9, 6});
    browse->setToolTip(L::T("Choose a folder"));
    connect(browse, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(BrowseAsync()); });
    fl->addWidget(browse);
    form->addWidget(Field(L::T("Save to"), folder));

    // 7. Category and tags.
    auto* pair = new QWidget;
    auto* pl = new QGridLayout(pair);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setHorizontalSpacing(10);
    CategoryList = new QComboBox;
    TagsBox = new QLineEdit;
    TagsBox->setPlaceholderText(L::T("e.g. work, 1080p, backup"));
    pl->addWidget(Field(L::T("Category"), CategoryList), 0, 0);
    pl->addWidget(Field(L::T("Tags (comma separated)"), TagsBox), 0, 1);
    pl->setColumnStretch(0, 1);
    pl->setColumnStretch(1, 1);
    form->addWidget(pair);

    // 8. Referrer.
    ReferrerBox = new QLineEdit;
    ReferrerRow = Field(L::T("Referer"), ReferrerBox);
    form->addWidget(ReferrerRow);
    form->addStretch();

    auto* scroll = m_scroll = new QScrollArea;
    scroll->setWidget(m_form);
    // Layout requests of the form reach eventFilter, which lets the window height follow rows that
    // appear or vanish.
    m_form->installEventFilter(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::SetBg(scroll->viewport(), "Surface");
    AppTheme::SetBg(m_form, "Surface");
    m_body->addWidget(scroll, 0, 0);
    m_body->setColumnStretch(0, 1);

    // The side column.
    SideColumn = new QWidget;
    auto* side = new QVBoxLayout(SideColumn);
    side->setContentsMargins(20, 0, 0, 0);
    side->setSpacing(0);
    Files = new TorrentFileList(false);
    TorrentSide = SideField(L::T("Files in the torrent"), Files, nullptr);
    Playlist = new PlaylistList;
    PlaylistFolderBox = new QCheckBox(L::T("Save into a folder named after the playlist"));
    PlaylistFolderBox->setContentsMargins(0, 8, 0, 0);
    auto* folderHolder = new QWidget;
    auto* fh = new QVBoxLayout(folderHolder);
    fh->setContentsMargins(0, 8, 0, 0);
    fh->addWidget(PlaylistFolderBox);
    PlaylistSide = SideField(L::T("Videos in the playlist"), Playlist, folderHolder);
    Links_ = new LinkList;
    LinksSide = SideField(L::T("Links to download"), Links_, nullptr);
    side->addWidget(TorrentSide, 1);
    side->addWidget(PlaylistSide, 1);
    side->addWidget(LinksSide, 1);
    SideColumn->hide();
    m_body->addWidget(SideColumn, 0, 1);

    // The action bar.
    QWidget* bar = nullptr;
    QHBoxLayout* row = ToolDialogParts::ActionBar(bar, "Bg");
    CancelButton = ToolDialogParts::ActionButton(L::T("Cancel"), false, 80);
    AddPausedButton = ToolDialogParts::ActionButton(L::T("Add paused"), false, 96);
    DownloadNowButton = new FlatButton(FlatButton::Look::Accent);
    DownloadNowButton->SetIcon(Icons::Download, 14)
        ->SetLabel(L::T("Download now"))
        ->SetLabelFont(13, 600)
        ->SetPadding({16, 8, 16, 8});
    DownloadNowButton->SetSpacing(7);
    DownloadNowButton->setMinimumWidth(120);
    for (FlatButton* b : {CancelButton, AddPausedButton, DownloadNowButton}) {
        // Lets Tab reach the buttons as well as a click.
        b->setFocusPolicy(Qt::StrongFocus);
        row->addWidget(b);
    }
    root->addWidget(bar);
}

// ---- Helpers ----

QStringList AddDownloadDialog::Links()
{
    // A probe and a submit each ask several times; 500 links are parsed once per
    // text. Not when a local .torrent file may be named: whether it exists can change.
    const QString text = LinkBox->toPlainText();
    if (m_parsed && m_parsed->Text == text && !text.contains(QLatin1String(".torrent"), Qt::CaseInsensitive)) {
        // The error is restored together with the links, because callers read LinkError right
        // after this call and expect it to fit the same text.
        LinkError = m_parsed->Error;
        return m_parsed->Links;
    }
    ParsedLinks parsed{text, {}, std::nullopt};
    try {
        parsed.Links = LinkImport::Parse(text);
    } catch (const FormatError& e) {
        // A format error leaves the list empty and its message in LinkError. Any other exception
        // passes through before the cache is replaced.
        parsed.Error = e.Message();
    }
    LinkError = parsed.Error;
    m_parsed = std::move(parsed);
    return m_parsed->Links;
}

LinkRequest AddDownloadDialog::RequestFor(const QString& link) const
{
    // Looks for the normalised link first. A link that was not handed over gets a new request with
    // nothing but its URL. The result is a copy, so callers may change it without touching the
    // stored request.
    const QString normal = MediaTools::NormalizeMediaUrl(link);
    if (const LinkRequest* r = RequestsByUrl.Find(normal)) return *r;
    // A mirror host's link is stored as handed over, with the browser's cookies.
    if (const LinkRequest* r = RequestsByUrl.Find(link.trimmed())) return *r;
    LinkRequest fresh;
    fresh.Url = normal;
    return fresh;
}

// The same two lookups as in RequestFor, but this gives the stored entry itself, to be changed in
// place, or null when the link is under neither key.
LinkRequest* AddDownloadDialog::StoredRequest(const QString& link)
{
    if (LinkRequest* r = RequestsByUrl.Find(MediaTools::NormalizeMediaUrl(link))) return r;
    return RequestsByUrl.Find(link.trimmed());
}

bool AddDownloadDialog::IsMedia(const QString& rawLink) const
{
    if (!VideoPageMode->isChecked()) return false;
    // The kind is the manager's to decide; in video-page mode what the dialog
    // knows of a link (a media file's name, the browser's word) marks it as
    // media for yt-dlp.
    const QString link = MediaTools::NormalizeMediaUrl(rawLink);
    // A copy: the marks set below serve only to ask the manager and are not stored.
    LinkRequest r = RequestFor(link);
    const QString name = r.FileName.value_or(QString());
    r.Media = r.Media || MediaTools::HasMediaExtension(link) || MediaTools::HasMediaExtension(name)
        || r.UseYtDlp.value_or(false);
    r.UseYtDlp = true;
    return m_manager.KindOf(r) == DownloadKind::Media;
}

bool AddDownloadDialog::IsTorrentLink(const QString& text) const
{
    return m_manager.KindOf(RequestFor(text)) == DownloadKind::Torrent;
}

void AddDownloadDialog::SetName(const QString& name)
{
    // A name typed by the user wins over each later automatic one.
    if (NameEdited) return;
    SettingName = true;
    NameBox->setText(name);
    SettingName = false;
}

void AddDownloadDialog::UpdateNameRowVisibility()
{
    // Links() also refreshes LinkError.
    QStringList links = Links();
    // While the link list is shown, the chosen links count instead of all lines, so the row
    // returns when just one is left.
    if (!LinksSide->isHidden()) links = Links_->Chosen();
    NameRow->setVisible(Settings.AllowCustomFileName && links.size() == 1 && !IsTorrentLink(links.first()));
}

// An empty title or detail hides its label, so the panel shows no blank line.
void AddDownloadDialog::ShowInfo(const QString& icon, const QString& title, const QString& detail)
{
    m_infoIcon = icon;
    InfoIcon->SetPath(icon);
    InfoTitle->setText(title);
    InfoTitle->setVisible(!title.isEmpty());
    InfoDetail->setText(detail);
    InfoDetail->setVisible(!detail.isEmpty());
    InfoPanel->show();
}

// Loads a torrent into the side list, or clears it when no bytes are given.
void AddDownloadDialog::ShowTorrent(const std::optional<QString>& source, const std::optional<QByteArray>& bytes)
{
    // The old torrent goes first. Neither missing bytes nor a parse error can then leave an
    // earlier one behind for Submit to attach.
    TorrentSource.reset();
    TorrentBytes.reset();
    SetSideField(TorrentSide, false);
    UpdateSide();
    if (!bytes) return;
    TorrentMeta meta;
    try {
        meta = TorrentMeta::Parse(*bytes);
    } catch (const std::exception& e) {
        ShowInfo(Icons::Magnet, {}, L::F("Could not read the torrent: {0}", QString::fromUtf8(e.what())));
        return;
    }
    m_fileEntries.clear();
    for (const TorrentMetaFile& f : meta.UserFiles()) {
        Tarnfetch::TorrentFileEntry e;
        e.Path = f.Path;
        e.Length = f.Length;
        m_fileEntries.append(e);
    }
    const qint64 total = meta.TotalSize();
    ShowInfo(Icons::Magnet, meta.Name,
             L::Plural(m_fileEntries.size(), "{0} file · {1}", "{0} files · {1}", L::Number(m_fileEntries.size()),
                       Format::Size(total)));
    // The list gets the address of m_fileEntries, the same entries whose Selected flags Submit
    // reads, so the member has to outlive this call.
    Files->SetEntries(&m_fileEntries);
    // With a single file there is nothing to choose, so the side field stays closed.
    SetSideField(TorrentSide, m_fileEntries.size() > 1);
    UpdateSide();
    // Set last, when parsing has succeeded. Submit compares it with the link to see whether the
    // torrent belongs to it.
    TorrentSource = source;
    TorrentBytes = bytes;
}

void AddDownloadDialog::FillQualities(const std::optional<QList<qint32>>& heights)
{
    // Refilling keeps the current choice. On the first fill the list is empty and has no valid
    // data, so the quality from the settings is used.
    const QVariant current = QualityList->currentData();
    const QString old = current.isValid() && current.typeId() == QMetaType::QString
                            ? current.toString()
                            : Settings.MediaQuality.value_or(QString());
    QList<qint32> list;
    if (heights)
        for (qint32 h : *heights)
            if (h >= 144) list.append(h);
    // Heights below 144 were dropped above; if none remain, or none were given, a standard list
    // takes their place.
    if (list.isEmpty()) list = {2160, 1440, 1080, 720, 480, 360};
    // Clearing and filling would otherwise fire currentIndexChanged, whose handler can switch the
    // mode and start a probe.
    const QSignalBlocker block(QualityList);
    QualityList->clear();
    QualityList->addItem(L::T("Best available"), QStringLiteral("best"));
    for (qint32 h : list) {
        // 2160 becomes "2160p (4K)", 1440 "1440p (2K)", 1080 "1080p HD" and 480 just "480p".
        const QString suffix = h >= 2160 ? QStringLiteral(" (4K)")
                               : h >= 1440 ? QStringLiteral(" (2K)")
                               : h >= 720  ? QStringLiteral(" HD")
                                           : QString();
        QualityList->addItem(QString::number(h) + u'p' + suffix, QString::number(h));
    }
    QualityList->addItem(L::T("Audio only (M4A)"), QStringLiteral("m4a"));
    QualityList->addItem(L::T("Audio only (MP3)"), QStringLiteral("mp3"));
    int chosen = QualityList->findData(old);
    // When the old height is no longer offered, the first one not above it is taken: an old 1080
    // with 1440, 720 and 480 on offer gives 720. This is the nearest lower height as long as the
    // list runs downwards.
    if (chosen < 0) {
        bool ok = false;
        const qlonglong limit = old.trimmed().toLongLong(&ok);
        if (ok) {
            for (int i = 0; i < QualityList->count() && chosen < 0; ++i) {
                bool isNumber = false;
                const qlonglong v = QualityList->itemData(i).toString().toLongLong(&isNumber);
                if (isNumber && v <= limit) chosen = i;
            }
        }
    }
    // With no match, such as a height below every entry, the choice falls back to index 0, the
    // best available.
    QualityList->setCurrentIndex(std::max(chosen, 0));
}

void AddDownloadDialog::SetSideField(QWidget* field, bool shown) { field->setVisible(shown); }

// Shows the side column while at least one of its fields is shown, and changes the window size to
// suit.
void AddDownloadDialog::UpdateSide()
{
    const bool wanted = !TorrentSide->isHidden() || !PlaylistSide->isHidden() || !LinksSide->isHidden();
    // The column is already right when it is hidden and not wanted, or shown and wanted. Returning
    // here keeps a size the user has chosen.
    if (SideColumn->isHidden() != wanted) return;
    SideColumn->setVisible(wanted);
    // Two columns: the form keeps 560 and the side list takes the rest.
    if (wanted) {
        m_scroll->setFixedWidth(560);
    } else {
        // setFixedWidth sets both limits, so both have to be released.
        m_scroll->setMinimumWidth(0);
        m_scroll->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    m_body->setColumnStretch(0, wanted ? 0 : 1);
    m_body->setColumnStretch(1, wanted ? 1 : 0);
    // The columns are switched by now; only the window's own size is left alone in these states.
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const int oldWidth = width();
    const QPoint pos = this->pos();
    QScreen* screen = this->screen();
    const QRect work = screen ? screen->availableGeometry() : QRect();
    int w = 640, h = height();
    if (wanted) {
        w = 1120;
        h = 720;
        if (screen) {
            w = std::min(w, work.width());
            h = std::min(h, work.height());
        }
    } else {
        h = FittedHeight();
    }
    // The window grows and shrinks around its centre: going from 640 to 1120 moves a left edge at
    // 400 to 160.
    int x = pos.x() - int((w - oldWidth) * 0.5);
    int y = pos.y();
    if (screen) {
        // The inner max keeps the upper bound from falling below the lower one when the window is
        // wider than the work area; std::clamp is undefined for such bounds.
        x = std::clamp(x, work.left(), std::max(work.left(), work.left() + work.width() - w));
        if (wanted) y = std::clamp(y, work.top(), std::max(work.top(), work.top() + work.height() - h));
    }
    // Size and place in one request: under X a move right after a resize
    // sends the old size again (the new one is not confirmed yet) and the
    // window manager keeps that one.
    const QSize size = QSize(w, h).boundedTo(maximumSize()).expandedTo(minimumSize());
    // pos() includes the window frame and setGeometry() does not, so their difference is added to
    // the position.
    setGeometry(QRect(QPoint(x, y) + (geometry().topLeft() - this->pos()), size));
}

void AddDownloadDialog::SetSubmitEnabled(bool enabled)
{
    DownloadNowButton->setEnabled(enabled);
    AddPausedButton->setEnabled(enabled);
}

QCoro::Task<> AddDownloadDialog::BrowseAsync()
{
    QPointer<AddDownloadDialog> self(this);
    const QString typed = FolderBox->text().trimmed();
    // A folder that does not exist is not passed on; the picker gets an empty start instead.
    const QString start = !typed.isEmpty() && QFileInfo(typed).isDir() ? typed : QString();
    const QString chosen = co_await PickFolder(start);
    // The dialog may be gone or closed by the time the picker returns, and an empty answer keeps
    // the old folder.
    if (self && !m_closed && !chosen.isEmpty()) FolderBox->setText(chosen);
}

// ---- Submit ----

QCoro::Task<> AddDownloadDialog::ShowMessage(QString text, bool translatedOk)
{
    // Built outside the await: g++ 12 cannot keep an initializer list in a coroutine frame.
    QStringList buttons;
    buttons.append(translatedOk ? L::T(QString::fromLatin1("OK")) : QString::fromLatin1("OK"));
    QCoro::Task<int> shown = ChoiceDialog::ShowAsync(this, windowTitle(), text, buttons);
    co_await std::move(shown);
}

// Checks the form, turns it into Result and closes the dialog with accept(). A check that fails
// shows a message or moves the focus and returns with the dialog still open, so the user can
// correct the entry and submit again.
QCoro::Task<> AddDownloadDialog::Submit(bool start)
{
    // Ctrl+Enter calls this without going through a button, so the disabled state has to be tested
    // here too.
    if (!DownloadNowButton->isEnabled() || m_closed) co_return;
    QPointer<AddDownloadDialog> self(this);
    QStringList links = Links();
    // Links() has just set this for the current text.
    if (LinkError) {
        co_await ShowMessage(*LinkError, true);
        co_return;
    }
    if (links.isEmpty()) {
        LinkBox->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    if (!VideoPageMode->isChecked()) {
        for (const QString& l : links)
            if (MediaTools::IsMediaUrl(l) && !MediaTools::HasMediaExtension(l)) {
                // One media page among the links is enough, while a direct link to a media file is
                // not. Ticking the box runs its toggled handler, which starts a probe, so the
                // dialog is checked again below.
                VideoPageMode->setChecked(true);
                break;
            }
        if (!self || m_closed) co_return;
    }
    if (links.size() == 1 && IsTorrentLink(links.first())) {
        // A torrent link that has not been probed yet is only probed by this call. Adding it takes
        // another press, when its files can be chosen.
        if (links.first() != LastProbedLink) {
            ProbeTimer.stop();
            co_await ProbeAsync();
            co_return;
        }
    } else if (IsBatch || links.size() > 1 || !LinksSide->isHidden()) {
        // The pending timer is stopped because the probe runs right here. The links are read again
        // afterwards, since the text can change during the wait.
        ProbeTimer.stop();
        co_await ProbeAsync();
        if (!self || m_closed) co_return;
        links = Links();
    }

    QString folder = FolderBox->text().trimmed();
    // "~/Videos" becomes the home path plus "/Videos". Another form such as "~name" stays as it is
    // and fails the absolute-path test below.
    if (folder == u"~" || folder.startsWith(QLatin1String("~/"))) folder = QDir::homePath() + folder.mid(1);
    // mkpath creates missing parents and also succeeds for a folder that exists. The folder
    // remains even if a later check stops the submit.
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || !QDir().mkpath(folder)) {
        const QString text = L::F("The folder is not valid or cannot be created:\n{0}", FolderBox->text().trimmed());
        co_await ShowMessage(text);
        co_return;
    }
    folder = QDir::cleanPath(folder);

    std::optional<TorrentPick> torrent;
    // The loaded torrent counts only while its source is still the one link in the box.
    if (links.size() == 1 && TorrentSource && links.first() == *TorrentSource) {
        QStringList skipped;
        bool any = false;
        for (const Tarnfetch::TorrentFileEntry& e : m_fileEntries) {
            if (e.Selected) any = true;
            else skipped.append(e.Path);
        }
        // A torrent without listed files passes, as there is nothing to select.
        if (!any && !m_fileEntries.isEmpty()) {
            const QString text = L::T("Select at least one file.");
            co_await ShowMessage(text);
            co_return;
        }
        torrent = TorrentPick{TorrentBytes, skipped};
    }

    const QString referrer = ToolDialogParts::WithoutControls(ReferrerBox->text()).trimmed();
    QList<LinkRequest> requests;
    // The playlist on show is used only while the box still holds the link it was read from.
    if (links.size() == 1 && PlaylistLink && links.first() == *PlaylistLink && ShownPlaylist) {
        QList<PlaylistEntry> chosen;
        for (const PlaylistEntry& e : Playlist->Entries())
            if (e.Selected) chosen.append(e);
        if (chosen.isEmpty()) {
            const QString text = L::T("Select at least one video.");
            co_await ShowMessage(text);
            co_return;
        }
        requests.append(VideoRequests(RequestFor(links.first()), chosen, referrer));
        // Only the path of the subfolder is put together here; the mkpath above created just its
        // parent.
        if (PlaylistFolderBox->isChecked() && !IsBlank(ShownPlaylist->Title))
            folder = QDir(folder).filePath(FileNames::Sanitize(*ShownPlaylist->Title));
    } else {
        const QStringList chosen = LinksSide->isHidden() ? links : Links_->Chosen();
        if (chosen.isEmpty()) {
            const QString text = L::T("Select at least one link.");
            co_await ShowMessage(text);
            co_return;
        }
        const bool boxTicked = !PlaylistBox->isHidden() && PlaylistBox->isChecked();
        for (const QString& link : chosen) {
            LinkRequest r = RequestFor(link);
            // A playlist among the links is replaced by what the expansion puts into requests, so
            // the page itself is not added. If the expansion says stop, the whole submit ends and
            // nothing is added.
            if ((MediaTools::IsPlaylistPage(link) || boxTicked) && IsMedia(link)) {
                const bool goOn = co_await ExpandPlaylistAsync(link, r, referrer, &requests);
                if (!self || m_closed || !goOn) co_return;
                continue;
            }
            // An empty box leaves the referrer that the request already carries.
            if (!referrer.isEmpty()) r.Referrer = referrer;
            requests.append(r);
        }
    }

    const bool videoPage = VideoPageMode->isChecked();
    // Done after the playlists are expanded, so that their videos get the same marks as single
    // links.
    for (LinkRequest& r : requests) {
        r.Media = IsMedia(r.Url.value_or(QString()));
        r.UseYtDlp = r.Media && videoPage;
    }
    {
        // Of requests with the same trimmed link the first is kept and the order stays: a, b, a
        // becomes a, b. This comes before the file name below, which depends on how many requests
        // are left.
        QSet<QString> seen;
        QList<LinkRequest> unique;
        unique.reserve(requests.size());
        for (LinkRequest& r : requests)
            if (!seen.contains(r.Url.value_or(QString()).trimmed())) {
                seen.insert(r.Url.value_or(QString()).trimmed());
                unique.append(std::move(r));
            }
        requests = std::move(unique);
    }

    std::optional<QString> fileName;
    if (Settings.AllowCustomFileName && !NameRow->isHidden() && requests.size() == 1) {
        QString name = NameBox->text().trimmed();
        // A name without an extension gets one from the probed name, or else from the request's
        // file name: "report" with a probed "data.pdf" becomes "report.pdf". The path of the link
        // is used only when neither name is known. "report.v2" already counts as having an
        // extension and stays as typed.
        if (!name.isEmpty() && ExtensionOf(name).isEmpty()) {
            QString ext;
            if (ProbedName) ext = ExtensionOf(*ProbedName);
            else ext = ExtensionOf(requests.first().FileName.value_or(QString()));
            if (ext.isEmpty() && !ProbedName && IsBlank(requests.first().FileName)) {
                if (const auto uri = AbsoluteUri(requests.first().Url.value_or(QString())))
                    ext = ExtensionOf(uri->path(QUrl::FullyDecoded));
            }
            name += ext;
        }
        fileName = name;
    }

    std::optional<QString> category;
    if (const QString c = CategoryList->currentData().toString(); !c.isEmpty()) category = c;

    QStringList tags;
    // Commas and semicolons both separate. Tags that differ only in case count once, in the first
    // spelling: "Work, work; 4k" gives "Work" and "4k".
    for (const QString& part : TagsBox->text().split(QRegularExpression(QStringLiteral("[,;]")))) {
        const QString t = part.trimmed();
        if (!t.isEmpty() && !tags.contains(t, Qt::CaseInsensitive)) tags.append(t);
    }

    AddResult result;
    result.Requests = std::move(requests);
    result.Folder = folder;
    result.FileName = fileName;
    result.MediaQuality = QualityList->currentData().toString();
    if (const QVariant sub = SubtitleList->currentData(); sub.isValid()) result.SubtitleLanguages = sub.toString();
    // A tick can remain in the disabled box after a return to "No subtitles", and it must not
    // count then.
    result.IncludeAutomaticSubtitles = AutoSubtitles->isEnabled() && AutoSubtitles->isChecked();
    result.Start = start;
    result.Torrent = torrent;
    result.Category = category;
    if (!tags.isEmpty()) result.Tags = tags;
    // Has to come before accept(), which leads to the finished signal that lets ShowAsync move the
    // result out.
    Result = std::move(result);
    accept();
}

// ---- Window events ----

void AddDownloadDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The frame is known once shown.
    QTimer::singleShot(0, this, [this] { FollowContent(); });
    LinkBox->setFocus(Qt::OtherFocusReason);
    LinkBox->selectAll();
    // The links given to the constructor were filled in before the text signal was connected, so
    // their first probe is started here.
    ProbeTimer.start();
}

void AddDownloadDialog::done(int result)
{
    // Accepting and rejecting both arrive here, and the flag makes the clean-up run once. It is
    // set before the probes are ended, so a task that resumes because of that already sees the
    // dialog as closed.
    if (!m_closed) {
        m_closed = true;
        OpenDialogs().remove(this);
        ProbeTimer.stop();
        // Closing ends every probe: yt-dlp's group is killed, a magnet fetch stops.
        EndProbe();
        CancelMagnetProbe();
    }
    QDialog::done(result);
}

int AddDownloadDialog::FittedHeight() const
{
    // The scroll area's own hint is capped; the whole form counts here.
    int h = sizeHint().height() - m_scroll->sizeHint().height() + m_form->sizeHint().height();
    if (QScreen* screen = this->screen()) {
        // The frame counts too: the whole window stays inside the work area.
        const QSize frame = isVisible() ? frameGeometry().size() : QSize();
        // The scale is 1 because availableGeometry() is already in the units that widgets use.
        const QSize avail = ScreenFit::Available(screen->availableGeometry(), 1, ScreenFit::Decorations(frame, size()));
        h = std::min(h, avail.height());
    }
    return std::max(h, minimumHeight());
}

void AddDownloadDialog::FollowContent()
{
    // While the side column is open, UpdateSide has set the height.
    if (!SideColumn->isHidden()) return;
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const int h = FittedHeight();
    if (h != height()) resize(width(), h);
}

bool AddDownloadDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_form && event->type() == QEvent::LayoutRequest && !m_followPending) {
        // A row shown or hidden: the height follows once the burst is over.
        m_followPending = true;
        QTimer::singleShot(0, this, [this] {
            m_followPending = false;
            FollowContent();
        });
    }
    if (watched == LinkBox && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is masked out so that Ctrl with the keypad's Enter works as well.
        // Ctrl+Shift+Enter does not match.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
            UiErrors::Spawn(Submit(true));
            // The event ends here; otherwise the text box would handle the same key press too.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void AddDownloadDialog::keyPressEvent(QKeyEvent* event)
{
    // Serves the other fields, whose unhandled key presses travel up to the dialog.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        event->accept();
        UiErrors::Spawn(Submit(true));
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        reject();
        return;
    }
    // Plain Enter in a field does not close the dialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace Tarnfetch
