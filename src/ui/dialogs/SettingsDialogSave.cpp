// The settings dialog's checks and writes on "Save", and the buttons that act
// at once: pickers, tracker-list fetches and the default-handler request.

#include "ui/dialogs/SettingsDialog.h"

#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "core/torrent/TorrentFront.h"
#include "host/Shell.h"
#include "core/web/WebUiServer.h"
#include "platform/Executable.h"
#include "platform/FolderWriteTest.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/UiErrors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QUrl>

namespace Tarnfetch {

using namespace Core;

namespace {

// Built outside the coroutines: g++ 12 fails on a braced list in a co_await call.
QStringList OkButton() { return {L::T("OK")}; }

// An http or https address with a host.
bool IsHttpAddress(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() &&
           (scheme == QLatin1StringView("http") || scheme == QLatin1StringView("https"));
}

// Only "/"-rooted paths: a resource path (":/...") or "~" is not a folder here.
bool IsFullPath(const QString& path) { return path.startsWith(u'/'); }

// Creates the folder with its parents and writes a byte there.
bool UsableFolder(const QString& path)
{
    // The order matters: mkpath also succeeds for a folder that already exists, and the write test
    // runs only once there is a directory to write into. Its result 0 means success.
    return QDir().mkpath(path) && QFileInfo(path).isDir() && Platform::FolderWriteTest::Run(path) == 0;
}

// Rounds to the nearest whole number, so 7.6 becomes 8. The narrowing to 32 bits relies on the
// limits of the box to keep the value in range.
qint32 Whole(const NumberBox* box, qint32 ifEmpty) { return qint32(qRound64(box->ValueOr(ifEmpty))); }

// Takes the settings and not the dialog, because the fetch goes on after the dialog has returned
// from saving. The settings object must outlive it.
QCoro::Task<> RefreshTrackersInBackground(AppSettings* settings)
{
    co_await TorrentFront::RefreshUrlTrackersAsync(settings, false);
}

} // namespace

// Returns a fixed false so that a check can show its message and end the save in one statement.
// The message is taken by value, which keeps it alive in the coroutine frame while the dialog is
// open.
QCoro::Task<bool> SettingsDialog::Refuse(QString message)
{
    co_await ChoiceDialog::ShowAsync(this, windowTitle(), message, OkButton());
    co_return false;
}

// Input is gathered into locals while the checks run, and the settings object is written only
// after the last of them. A refusal at any step therefore leaves the settings as they were. A new
// check belongs before the login registration.
QCoro::Task<bool> SettingsDialog::SaveAsync()
{
    // A refusal message suspends this coroutine while the event loop goes on, so a second save can
    // be requested meanwhile. It ends here with false.
    if (m_saving) co_return false;
    m_saving = true;
    // The destructor clears the flag on every way out, exceptions included. The QPointer turns
    // null if the dialog is destroyed while a message is open, so the flag is not written into a
    // dead object.
    struct Done {
        QPointer<SettingsDialog> Dialog;
        ~Done()
        {
            if (Dialog) Dialog->m_saving = false;
        }
    } done{this};

    // 1. Extensions: the warning line, no message.
    QString extensions;
    try {
        extensions = FileRecognition::Normalize(ExtensionsBox->toPlainText());
    } catch (const FormatError& e) {
        ExtensionWarning->setText(e.Message());
        ExtensionWarning->show();
        ExtensionsBox->setFocus(Qt::OtherFocusReason);
        co_return false;
    }

    // 2. The download folder: absolute, created, and writable.
    const QString folder = DownloadFolderBox->text().trimmed();
    // Empty or relative text such as "downloads" stops at the first test, before mkpath could
    // create a folder relative to the working directory.
    if (!IsFullPath(folder) || !QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        co_return co_await Refuse(L::F("The download folder is not valid:\n{0}", folder));
    if (Platform::FolderWriteTest::Run(folder) != 0)
        co_return co_await Refuse(L::F("The download folder is not writable:\n{0}", folder));

    // 3. The temporary folder, only while it is in use.
    const QString tempText = TemporaryFolderBox->text().trimmed();
    // Keeps the text as typed when the block below is skipped, so a path entered while direct
    // writing is on is stored without being checked or created.
    QString tempFolder = tempText;
    if (!DirectWriteBox->isChecked() && !tempText.isEmpty()) {
        if (!IsFullPath(tempText)) co_return co_await Refuse(L::F("The temporary folder is not writable:\n{0}", tempText));
        // Tidies the path before it is tested and stored: "/data//tmp/../parts/" becomes
        // "/data/parts".
        tempFolder = QDir::cleanPath(tempText);
        if (!UsableFolder(tempFolder))
            co_return co_await Refuse(L::F("The temporary folder is not writable:\n{0}", tempFolder));
    }

    // Categories lead downloads into their folders: only absolute ones.
    const QList<DownloadCategory> categories = ParseCategories(CategoriesBox->toPlainText());
    // A category without a folder passes. "Music" is refused, "/srv/Music" is accepted; the folder
    // is not created here.
    for (const DownloadCategory& c : categories) {
        const QString f = c.SaveFolder.value_or(QString());
        if (!f.isEmpty() && !IsFullPath(f)) co_return co_await Refuse(L::F("A category folder is not valid:\n{0}", f));
    }

    // An enabled filter that cannot be read would block nothing without a word.
    const QString filterPath = IpFilterPathBox->text().trimmed();
    // Opening the file is the actual proof that it can be read; it closes again when the block
    // ends. With the filter off, the path is stored unchecked.
    if (IpFilterBox->isChecked()) {
        QFile file(filterPath);
        if (!IsFullPath(filterPath) || !QFileInfo(filterPath).isFile() || !file.open(QIODevice::ReadOnly))
            co_return co_await Refuse(L::F("The IP filter file cannot be read:\n{0}", filterPath));
    }

    const QString trackersUrl = TrackersUrlBox->text().trimmed();
    if (!trackersUrl.isEmpty() && !IsHttpAddress(trackersUrl))
        co_return co_await Refuse(L::T("Enter an http or https address for the tracker list."));

    // 4. Start at login: the one write outside the settings object, after every check.
    if (StartupBox->isEnabled()) {
        // A co_await is not allowed inside a catch handler, so the failure is only noted there and
        // the message is shown afterwards.
        bool failed = false;
        try {
            const bool tick = StartupBox->isChecked();
            // A ticked box registers again on each save, with the current program path. An
            // unticked one touches the registration only if there is one to remove.
            if (tick || Shell::IsStartupRegistered()) Shell::SetStartupRegistration(tick, Platform::Executable::Path());
        } catch (...) {
            failed = true;
        }
        if (failed) co_return co_await Refuse(L::T("Could not update the Windows startup setting."));
    }

    // 5. Every check passed: write the fields.
    AppSettings& s = m_settings;
    // From here to the end nothing is awaited, so other UI thread code cannot run between these
    // writes and see a half-updated object.
    s.DownloadFolder = folder;
    s.DirectWrite = DirectWriteBox->isChecked();
    s.TemporaryFolder = tempText.isEmpty() ? Text() : Text(tempFolder);
    s.SmartConnections = SmartBox->isChecked();
    s.AltSpeedScheduleEnabled = AltScheduleBox->isChecked();
    // The second argument is what an empty box stores: a cleared connections box saves 8.
    s.Connections = Whole(ConnectionsBox, 8);
    s.MaxActive = Whole(MaxActiveBox, 3);
    s.SpeedLimitKBps = Whole(SpeedLimitBox, 0);
    s.UploadLimitKBps = Whole(UploadLimitBox, 0);
    s.AltDownloadLimitKBps = Whole(AltDownloadBox, 512);
    s.AltUploadLimitKBps = Whole(AltUploadBox, 128);
    s.AltSpeedStartHour = Whole(AltStartBox, 8);
    s.AltSpeedEndHour = Whole(AltEndBox, 22);
    s.MediaQuality = TagOf(QualityBox).value_or(QStringLiteral("1080"));
    s.Categories = categories;
    s.CookiesFromBrowser = TagOf(CookiesBox).value_or(QString());
    s.MonitorClipboard = ClipboardBox->isChecked();
    s.AllowCustomFileName = RenameBox->isChecked();
    s.AutoResume = AutoResumeBox->isChecked();
    s.CloseToTray = CloseToTrayBox->isChecked();
    s.RecognizedExtensions = extensions;
    s.SeedAfterComplete = SeedAfterBox->isChecked();
    s.AutoResumeSeeding = AutoResumeSeedingBox->isChecked();
    // The ratio skips Whole because it may be fractional: 1.5 would be rounded to 2.
    s.SeedRatioLimit = RatioBox->ValueOr(1.0);
    s.SeedTimeLimitHours = Whole(SeedHoursBox, 48);
    s.TorrentListenPort = Whole(ListenPortBox, 0);
    s.TorrentEncryptionMode = TagOf(EncryptionBox).value_or(QStringLiteral("prefer"));
    s.TorrentBindInterface = TagOf(InterfaceBox).value_or(QString());
    s.IpFilterEnabled = IpFilterBox->isChecked();
    s.IpFilterPath = filterPath;
    s.ExtraTrackers = TrackersBox->toPlainText().trimmed();
    s.ExtraTrackersUrl = trackersUrl;
    s.WebUiEnabled = WebUiBox->isChecked();
    s.WebUiAllowLan = LanBox->isChecked();
    s.WebUiPort = Whole(WebPortBox, 8080);
    const QString user = UserBox->text().trimmed();
    s.WebUiUsername = user.isEmpty() ? QStringLiteral("admin") : user;
    // The password lives only in the box until it is hashed; the box is emptied at once.
    if (!PasswordBox->text().isEmpty()) {
        // The prefix is computed from the settings as just written, so this stays after the fields
        // above. An empty password box skips the block and keeps the stored hash.
        s.WebUiPasswordHash = WebUiServer::HashPassword(PasswordBox->text(), WebUiServer::PasswordPrefix(s));
        PasswordBox->clear();
    }
    s.Theme = TagOf(ThemeBox).value_or(QStringLiteral("system"));
    s.Language = TagOf(LanguageBox).value_or(QStringLiteral("en"));
    // No control stands for this field; each successful save turns it on.
    s.UseYtDlp = true;

    // 6. A new list address with nothing cached yet: fetch it in the background.
    if (!trackersUrl.isEmpty() && s.CachedUrlTrackers.value_or(QString()).trimmed().isEmpty())
        UiErrors::Spawn(RefreshTrackersInBackground(&s));
    co_return true;
}

// ---- pickers -----------------------------------------------------------------

QCoro::Task<> SettingsDialog::BrowseAsync()
{
    // The dialog can be destroyed while the picker is open, so members are touched after the await
    // only if this pointer still holds.
    QPointer<SettingsDialog> self(this);
    const QString current = DownloadFolderBox->text().trimmed();
    const QString start = IsFullPath(current) && QFileInfo(current).isDir() ? current : QString();
    const QString picked = co_await m_desktop->PickFolderAsync(this, L::T("Choose a folder"), start);
    // An empty result means nothing was picked and the box keeps its text. Only the box changes;
    // the settings wait for a save.
    if (self && !picked.isEmpty()) DownloadFolderBox->setText(picked);
}

QCoro::Task<> SettingsDialog::BrowseTemporaryAsync()
{
    QPointer<SettingsDialog> self(this);
    const QString picked = co_await m_desktop->PickFolderAsync(this, L::T("Choose a temporary folder"), QString());
    if (self && !picked.isEmpty()) TemporaryFolderBox->setText(picked);
}

QCoro::Task<> SettingsDialog::BrowseIpFilterAsync()
{
    QPointer<SettingsDialog> self(this);
    // The picker is a child of the dialog and dies with it, hence a guarded pointer here as well.
    QPointer<QFileDialog> picker = new QFileDialog(this, L::T("Choose IP filter file"));
    picker->setFileMode(QFileDialog::ExistingFile);
    picker->setNameFilters({QStringLiteral("IP Filter (*.dat *.p2p *.txt)"), L::T("All files") + QStringLiteral(" (*)")});
    picker->open();
    const int result = co_await qCoro(picker.data(), &QDialog::finished);
    if (!picker) co_return;
    const QStringList chosen = picker->selectedFiles();
    // The selection is read first. Deletion is deferred because the coroutine resumes from the
    // picker's own signal.
    picker->deleteLater();
    if (self && result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty())
        IpFilterPathBox->setText(chosen.first());
}

// ---- buttons that act at once -------------------------------------------------

QCoro::Task<> SettingsDialog::FetchTrackersAsync()
{
    QPointer<SettingsDialog> self(this);
    AppSettings* settings = &m_settings;
    // The exception is kept rather than reported in the handler, since the label may be used only
    // after the check that the dialog still exists.
    std::exception_ptr failure;
    try {
        co_await TorrentFront::RefreshUrlTrackersAsync(settings, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) TrackerCount->setText(L::F("Failed to fetch trackers: {0}", DownloadManager::ErrorText(failure)));
    else UpdateTrackersCount();
}

QCoro::Task<> SettingsDialog::UpdateTrackersNowAsync()
{
    const QString url = TrackersUrlBox->text().trimmed();
    if (!url.isEmpty() && !IsHttpAddress(url)) {
        TrackerCount->setText(L::T("Enter an http or https address for the tracker list."));
        co_return;
    }
    QPointer<SettingsDialog> self(this);
    UpdateTrackersButton->setEnabled(false);
    TrackerCount->setText(L::T("Updating tracker list..."));
    // Stored before the fetch, which works from the settings and not from the box. Cancelling the
    // dialog later does not undo it.
    m_settings.ExtraTrackersUrl = url;
    co_await FetchTrackersAsync();
    // Reached after a failed fetch too, because FetchTrackersAsync turns the exception into label
    // text.
    if (self) UpdateTrackersButton->setEnabled(true);
}

QCoro::Task<> SettingsDialog::UseRecommendedListAsync()
{
    TrackersUrlBox->setText(RecommendedTrackersUrl());
    // The address is a built-in one, so it skips the check made for typed text. Nothing here
    // touches the dialog after the await, so no guard is needed.
    m_settings.ExtraTrackersUrl = RecommendedTrackersUrl();
    TrackerCount->setText(L::T("Updating tracker list..."));
    co_await FetchTrackersAsync();
}

QCoro::Task<> SettingsDialog::RegisterAssociationsAsync()
{
    QPointer<SettingsDialog> self(this);
    RegisterButton->setEnabled(false);
    // The desktop database and xdg-mime are outside programs: not on the UI thread.
    // Named before the await: g++ 12 destroys a temporary in a co_await expression twice.
    std::function<void()> makeDefault = [] { Shell::MakeDefaultHandler(); };
    // A failure comes back inside the outcome, which lets the button be enabled again before
    // either message is shown.
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(makeDefault));
    if (!self) co_return;
    RegisterButton->setEnabled(true);
    if (outcome.Failure)
        co_await ChoiceDialog::ShowAsync(this, windowTitle(),
                                         L::F("Could not register: {0}", DownloadManager::ErrorText(outcome.Failure)),
                                         OkButton());
    else
        co_await ChoiceDialog::ShowAsync(this, windowTitle(),
                                         L::T("Tarnfetch is now the default app for .torrent files and magnet links."),
                                         OkButton());
}

} // namespace Tarnfetch
