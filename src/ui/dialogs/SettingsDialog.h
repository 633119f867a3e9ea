#pragma once

// The settings window: every setting in six section cards over one scroll
// area. It edits the live settings object only when "Save" passes every
// check; applying and saving the settings is the main window's. A few
// buttons act at once: the tracker-list fetches, the default-handler
// request and the extension folder's copy and open.
// UI thread only.

#include "core/model/AppSettings.h"
#include "ui/dialogs/NumberBox.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;

namespace Tarnfetch {

class DesktopService;
class FlatButton;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    using Entry = std::pair<QString, QString>;  // (value, label)

    // desktop may be null: the real desktop.
    SettingsDialog(QWidget* owner, Core::AppSettings& settings, std::shared_ptr<DesktopService> desktop = nullptr);

    // Shows the dialog modally; true only when the user saved.
    static QCoro::Task<bool> ShowAsync(QWidget* owner, Core::AppSettings& settings,
                                       std::shared_ptr<DesktopService> desktop = nullptr);
    // Tests play the user here: called once the dialog is open.
    using Driver = std::function<void(SettingsDialog&)>;
    static Driver& TestDriver();

    // The building helpers.
    static QWidget* Section(const QString& icon, const QString& title, const QList<QWidget*>& controls);
    static QLabel* Caption(const QString& text);
    static QLabel* Note(const QString& text, bool tallLines = true);
    static NumberBox* Number(int value, int minimum, int maximum);
    static QComboBox* Combo(const QList<Entry>& entries, const QString& value);
    static std::optional<QString> TagOf(const QComboBox* combo);
    static void AddRow(QGridLayout* grid, int row, const QString& label, QWidget* control);

    // The choice lists.
    static QList<Entry> VideoQualities();
    static QList<Entry> CookieSources();
    static QList<Entry> EncryptionModes();
    static QList<Entry> Themes();
    static QList<Entry> Languages();
    // The recommended public tracker list.
    static QString RecommendedTrackersUrl();

    // The categories as the box shows them, and the box's text read back.
    static QString CategoriesText(const std::optional<QList<Core::DownloadCategory>>& categories);
    static QList<Core::DownloadCategory> ParseCategories(const QString& text);

    // The extension folders beside the program.
    QString ExtensionFolder() const { return m_extensionFolder; }
    QString ChromiumFolder() const { return m_extensionFolder + QStringLiteral("/chromium"); }
    QString FirefoxFolder() const { return m_extensionFolder + QStringLiteral("/firefox"); }

    QCoro::Task<> BrowseAsync();
    QCoro::Task<> BrowseTemporaryAsync();
    QCoro::Task<> BrowseIpFilterAsync();
    QCoro::Task<> RegisterAssociationsAsync();
    QCoro::Task<> UpdateTrackersNowAsync();
    QCoro::Task<> UseRecommendedListAsync();
    // Checks and writes; true when the settings object was written.
    QCoro::Task<bool> SaveAsync();
    void ValidateExtensions();
    void UpdateTrackersCount();
    void CopyExtensionPath();
    void OpenExtensionFolder();

    // Saved, cancelled, or nothing while open (and after the close button).
    std::optional<bool> Result;

    // The controls, in the order the dialog shows them.
    QScrollArea* Scroll = nullptr;
    QList<QWidget*> Sections;
    QLineEdit* DownloadFolderBox = nullptr;
    QCheckBox* DirectWriteBox = nullptr;
    QWidget* TemporaryPanel = nullptr;
    QLineEdit* TemporaryFolderBox = nullptr;
    QCheckBox* SmartBox = nullptr;
    QCheckBox* AltScheduleBox = nullptr;
    NumberBox* ConnectionsBox = nullptr;
    NumberBox* MaxActiveBox = nullptr;
    NumberBox* SpeedLimitBox = nullptr;
    NumberBox* UploadLimitBox = nullptr;
    NumberBox* AltDownloadBox = nullptr;
    NumberBox* AltUploadBox = nullptr;
    NumberBox* AltStartBox = nullptr;
    NumberBox* AltEndBox = nullptr;
    QComboBox* QualityBox = nullptr;
    QPlainTextEdit* CategoriesBox = nullptr;
    QComboBox* CookiesBox = nullptr;
    QCheckBox* ClipboardBox = nullptr;
    QCheckBox* RenameBox = nullptr;
    QCheckBox* StartupBox = nullptr;
    QCheckBox* AutoResumeBox = nullptr;
    QCheckBox* CloseToTrayBox = nullptr;
    QPlainTextEdit* ExtensionsBox = nullptr;
    QLabel* ExtensionWarning = nullptr;
    QCheckBox* SeedAfterBox = nullptr;
    QCheckBox* AutoResumeSeedingBox = nullptr;
    NumberBox* RatioBox = nullptr;
    NumberBox* SeedHoursBox = nullptr;
    NumberBox* ListenPortBox = nullptr;
    QComboBox* EncryptionBox = nullptr;
    QComboBox* InterfaceBox = nullptr;
    QCheckBox* IpFilterBox = nullptr;
    QLineEdit* IpFilterPathBox = nullptr;
    FlatButton* IpFilterBrowse = nullptr;
    QPlainTextEdit* TrackersBox = nullptr;
    QLineEdit* TrackersUrlBox = nullptr;
    FlatButton* UpdateTrackersButton = nullptr;
    FlatButton* RecommendedButton = nullptr;
    QLabel* TrackerCount = nullptr;
    QCheckBox* WebUiBox = nullptr;
    QCheckBox* LanBox = nullptr;
    NumberBox* WebPortBox = nullptr;
    QLineEdit* UserBox = nullptr;
    QLineEdit* PasswordBox = nullptr;
    QLabel* WebAddressLine = nullptr;
    QComboBox* ThemeBox = nullptr;
    QComboBox* LanguageBox = nullptr;
    FlatButton* CopyPathButton = nullptr;
    FlatButton* OpenFolderButton = nullptr;
    FlatButton* RegisterButton = nullptr;
    FlatButton* CancelButton = nullptr;
    FlatButton* SaveButton = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* BuildGeneral();
    QWidget* BuildRecognition();
    QWidget* BuildTorrent();
    QWidget* BuildWebUi();
    QWidget* BuildAppearance();
    QWidget* BuildBrowser();
    void ApplyLiveRules();
    // Shows a failed check and reports false.
    QCoro::Task<bool> Refuse(QString message);
    // Runs a tracker-list fetch with the address already stored.
    QCoro::Task<> FetchTrackersAsync();

    Core::AppSettings& m_settings;
    std::shared_ptr<DesktopService> m_desktop;
    QString m_extensionFolder;
    bool m_saving = false;
};

} // namespace Tarnfetch
