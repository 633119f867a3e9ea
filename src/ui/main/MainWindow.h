#pragma once

// The program's one main window: the sidebar with brand, filters and speed
// panel; the header, toolbar and the download list as cards or compact rows.
// It is also the application's clock (the 0.5 s heartbeat) and runs the exit.
// UI thread only.

#include "core/engine/DownloadManager.h"
#include "ui/dialogs/AddResult.h"
#include "host/Updater.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QQueue>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

class QLabel;
class QLineEdit;
class QMenu;
class QVBoxLayout;
class QButtonGroup;
class QAction;
class QComboBox;
class QKeyEvent;
class QMimeData;
class QSystemTrayIcon;

namespace Tarnfetch {

namespace Core {
struct ProbeResult;
struct WebRequest;
class WebUiServer;
}
class DesktopService;
class DownloadListModel;
class DownloadListView;
class FlatButton;
class CardDelegate;
class DownloadDetailsWindow;
class RowDelegate;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    enum class Filter { All = 0, Active = 1, Unfinished = 2, Completed = 3, Videos = 4, Torrents = 5 };
    struct FilterRow {
        const char* Label;
        QString Icon;
        Filter Value;
    };
    static const QList<FilterRow>& Filters();
    static bool Matches(const Core::DownloadItem& item, Filter filter);
    // The search rule: the query in the file name, link, category or a tag, ignoring case.
    static bool MatchesQuery(const Core::DownloadItem& item, const QString& query);
    static QString BaseTitle();
    static const QIcon& AppIcon();
    // The search box's width for a header width.
    static int SearchWidth(int headerWidth);

    // desktop may be null: the real desktop. webUi: the program's web
    // interface server, which the window reports on after a settings change
    // (null: none, nothing to report); it must outlive the window.
    explicit MainWindow(Core::DownloadManager& manager, std::shared_ptr<DesktopService> desktop = nullptr,
                        const Core::WebUiServer* webUi = nullptr);
    ~MainWindow() override;

    // Layout and views.
    void BuildUi();
    void RefreshAll();
    void SyncList();
    void UpdateActions();
    QList<Core::DownloadItemPtr> Selected() const;
    void ForSelected(const std::function<void(const Core::DownloadItemPtr&)>& action);
    void ShowToast(const QString& text);
    void ConfigureListView();
    void ToggleCompactList();
    void ToggleTheme();
    void ToggleLanguage();
    void UpdateThemeIcon();

    // Commands.
    void OpenItem(const Core::DownloadItemPtr& item);
    void ShowItemInFolder(const Core::DownloadItemPtr& item);
    void OpenSelectedFolder();
    QCoro::Task<> CopyLinksAsync();
    QCoro::Task<> RemoveSelectedAsync();
    QCoro::Task<> ClearListAsync();
    QCoro::Task<> SetLocationDialogAsync(Core::DownloadItemPtr item);
    QCoro::Task<> PromptRateLimitAsync(Core::DownloadItemPtr item);
    // The settings flow; the sidebar button and the tray menu start it.
    QCoro::Task<> SettingsAsync();
    // Seeds a torrent the user asked to seed once it completes, even while
    // completed torrents are not kept seeding (the torrent creator's choice).
    void SeedWhenComplete(const Core::DownloadItemPtr& item);
    std::optional<QString> ItemPath(const Core::DownloadItem& item) const;
    void OnEntryAction(const Core::DownloadItemPtr& item);
    // Details windows, one per item (MainWindowDetails.cpp).
    void ShowDetails(const Core::DownloadItemPtr& item);
    void RefreshDetails();
    void CloseAllDetails();

    // Tools (MainWindowTools.cpp).
    void ShowTorrentCreator();
    QCoro::Task<> RefreshLinkAsync(Core::DownloadItemPtr item);
    static QString RefreshMismatchText(const Core::DownloadItem& item, const Core::ProbeResult& probe);
    QCoro::Task<> ChecksumAsync(Core::DownloadItemPtr item);
    bool CanRefreshLink(const Core::DownloadItemPtr& item) const;
    bool CanCheckSha256(const Core::DownloadItemPtr& item) const;
    FlatButton* ToolButton(const QString& englishLabel) const;
    // Adding downloads (MainWindowAdd.cpp).
    QCoro::Task<> AddAsync(QList<Core::LinkRequest> links, bool batch);
    QCoro::Task<> AddFromClipboardAsync(bool batch);
    QCoro::Task<> AddTorrentFileAsync();

    // Services.
    QCoro::Task<> StartBackgroundServicesAsync();
    void OnHeartbeat();
    // The heartbeat's RSS step: starts a check of due feeds when more than 60 s passed since the last one.
    void CheckFeedsIfDue();
    // Tools, "RSS Feeds": the RSS window over this one, not awaited.
    void ShowRssFeeds();
    QCoro::Task<> ExitAppAsync();
    QCoro::Task<> ShutdownAndCloseAsync(bool restart);
    // Links from outside the window: a later launch, the browser, the clipboard watch.
    void HandleExternal(const QList<Core::LinkRequest>& links);
    void RestoreFromTray();
    void DrainPendingRequests();
    QCoro::Task<std::optional<QString>> ReadClipboardAsync();
    bool IsOfferedLink(const QString& text) const;
    QCoro::Task<> CheckClipboardAsync();
    // True when the drop brought at least one link.
    bool OnDrop(const QMimeData& data);
    // True when the key was taken; focus is the widget that has the keyboard focus.
    bool OnKeyDown(const QKeyEvent& event, QWidget* focus);
    void SetupTrayIcon();
    void UpdateTrayMenu();
    QCoro::Task<> ExecuteCompletionActionAsync(QString action);

    // Self-update (MainWindowUpdate.cpp).
    void RefreshUpdateButton();
    QCoro::Task<> CheckForUpdateAsync(bool manual);
    QCoro::Task<> InstallUpdateAsync(UpdateInfo info);
    void ReportUpdateProgress(double fraction);
    // Arms the one-shot check after start.
    void ScheduleUpdateCheck();

    QList<Core::DownloadItemPtr> VisibleItems() const;

    // Texts shown, for tests.
    QString TitleText() const;
    QString SubtitleText() const;
    QString CountText(Filter filter) const;
    QString SpeedText() const;
    QString SpeedDetailText() const;
    QString EmptyTitle() const;
    QString EmptyHint() const;
    bool EmptyVisible() const;
    FlatButton* ToolbarButton(const QString& englishLabel) const;
    FlatButton* ViewSwitch() const { return m_viewSwitch; }
    FlatButton* ThemeButton() const { return m_themeButton; }
    FlatButton* LanguageButton() const { return m_languageButton; }
    FlatButton* SettingsButton() const { return m_settingsButton; }
    FlatButton* FilterButton(Filter filter) const;
    // The compact list's column titles, name first.
    const QList<QLabel*>& CompactHeads() const { return m_compactHeads; }
    // Builds the list's context menu for the current target (for tests and the menu).
    QMenu* BuildContextMenu();
    // Whether the window keeps a tray icon (the start at login hides into it).
    bool HasTrayIcon() const { return TrayIcon != nullptr; }

signals:
    // After the window was shown the first time, and after each later showing.
    void Opened();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class MainWindowTestAccess;

    // ---- The window's state, controls, timers and seams; tests reach them
    // through MainWindowTestAccess ----

    // The seams tests replace.
    // Shows the add dialog over the window and answers with its result.
    std::function<QCoro::Task<std::optional<AddResult>>(const AddDialogInput&)> ShowAddDialog;
    // The .torrent picker behind AddTorrentFileAsync: the chosen local paths.
    std::function<QCoro::Task<QStringList>()> PickTorrentFiles;
    // Starts the engine's tool upkeep once the window is up.
    std::function<void()> MaintainTools;
    // After an installed update: starts the new program.
    std::function<void()> StartUpdatedApp = [] { Updater::StartUpdatedApp(); };
    // How long the refresh probe may take.
    std::chrono::milliseconds RefreshProbeBound{std::chrono::seconds(30)};

    // Details windows, one per item.
    QHash<const Core::DownloadItem*, QPointer<DownloadDetailsWindow>> DetailsWindows;
    // Fired at shut-down: stops the tools' workers (probe, torrent creation).
    std::stop_source ToolsStop;
    bool ExtensionsExpanded = false;
    // Add requests that arrived while a dialog was open, oldest first.
    QQueue<QList<Core::LinkRequest>> PendingRequests;
    // The clipboard text last taken, so that the clipboard watch does not offer it.
    QString LastClipboardText;
    QTimer ClipboardTimer;
    QSystemTrayIcon* TrayIcon = nullptr;
    QComboBox* CompletionChoice = nullptr;
    // Self-update.
    bool UpdateBusy = false;
    std::optional<UpdateInfo> PendingUpdate;
    QString UpdateStatusText;
    FlatButton* UpdateButton = nullptr;
    QLabel* UpdateButtonText = nullptr;
    QTimer UpdateCheckTimer;
    Filter CurrentFilter = Filter::All;
    bool DialogOpen = false;
    bool Started = false;
    bool ShuttingDown = false;
    bool CloseAllowed = false;
    bool WasBusy = false;
    // The engine clock's ticks when the heartbeat last started an RSS check; none before the first.
    std::optional<qint64> LastRssCheck;
    Core::DownloadItemPtr ContextItem;
    DownloadListView* DownloadList = nullptr;
    DownloadListModel* Model = nullptr;
    QLineEdit* SearchBox = nullptr;
    QWidget* Toast = nullptr;
    QLabel* ToastText = nullptr;
    QTimer HeartbeatTimer;
    QTimer ToastTimer;

    // Sets DialogOpen for a tool flow's life; the window may close first (MainWindowTools.cpp).
    struct ToolDialogScope;
    // Sets DialogOpen for its life.
    struct DialogScope {
        explicit DialogScope(MainWindow& w) : Window(w) { Window.DialogOpen = true; }
        ~DialogScope() { Window.DialogOpen = false; }
        MainWindow& Window;
    };

    QWidget* BuildSidebar();
    // The sidebar's "Add download" button and "Batch download" entry (MainWindowAdd.cpp).
    QWidget* BuildAddButton();
    static QString EmptyHintText(bool filtered);
    QWidget* BuildUpdateButton();
    // An update message with its one "OK".
    QCoro::Task<> Tell(QString message);
    QWidget* BuildMainArea();
    FlatButton* AddToolbarButton(class ToolbarStrip* row, int giveWay, const QString& icon, const char* label,
                                 std::function<void()> action, const QString& tip = {});
    void ApplyAltLook();
    // The sidebar's Tools section; its entries go into m_tools.
    void BuildToolsSection(QVBoxLayout* stack);
    void AddToolMenuEntries(QMenu* menu, const std::function<QIcon(const QString&)>& icon);
    QCoro::Task<Core::ProbeResult> ProbeNewLinkAsync(Core::WebRequest request);
    // A toast when the web interface does not listen as the settings ask.
    void ReportWebUiListening();
    // Services: hook-ups the constructor makes, the on-complete box, the busy-to-idle step.
    void SetupServices();
    QComboBox* BuildCompletionChoice();
    void FollowBusy(int active, int queued, double total);
    void StartToolUpkeep();
    void OnRightPressed(const QModelIndex& index);
    void OnContextRequested(const QPoint& globalPos);
    Core::DownloadItemPtr ContextTarget() const;
    using MenuAdder = std::function<QAction*(const QString& icon, const QString& text, std::function<void()> action)>;
    // The context menu's torrent entries (seeding, re-check, piece order) for target t.
    void AddTorrentEntries(const Core::DownloadItemPtr& t, const MenuAdder& add);
    // The sorted list of all items, made again only when the list changed.
    const QList<Core::DownloadItemPtr>& SortedItems();
    void Select(const QList<Core::DownloadItemPtr>& items);
    // Refreshes after a command: every shown row is read again.
    void RefreshAfterCommand();
    // Puts the compact list's column titles over the columns of its rows.
    void PlaceCompactHeads();

    Core::DownloadManager& m_manager;
    std::shared_ptr<DesktopService> m_desktop;
    const Core::WebUiServer* m_webUi = nullptr;

    QWidget* m_content = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    QWidget* m_header = nullptr;
    FlatButton* m_viewSwitch = nullptr;
    QWidget* m_compactHeader = nullptr;
    QList<QLabel*> m_compactHeads;
    QWidget* m_empty = nullptr;
    QLabel* m_emptyTitle = nullptr;
    QLabel* m_emptyHint = nullptr;
    QLabel* m_totalSpeed = nullptr;
    QLabel* m_speedDetail = nullptr;
    FlatButton* m_altButton = nullptr;
    FlatButton* m_themeButton = nullptr;
    FlatButton* m_languageButton = nullptr;
    FlatButton* m_settingsButton = nullptr;
    // Ids of the torrents to seed once complete, and the hook that watches for it.
    QSet<QString> m_seedWhenComplete;
    QMetaObject::Connection m_seedHook;
    QList<std::pair<QString, FlatButton*>> m_toolbar;
    QList<std::pair<Filter, FlatButton*>> m_filterButtons;
    CardDelegate* m_cards = nullptr;
    RowDelegate* m_rows = nullptr;
    QMetaObject::Connection m_languageHook;
    QVBoxLayout* m_tools = nullptr;
    QList<std::pair<QString, FlatButton*>> m_toolButtons;
    QMetaObject::Connection m_trayLanguageHook;
    QMenu* m_trayMenu = nullptr;
    bool m_loaded = false;
    // On X11 the clipboard is read only after it reported a change.
    bool m_clipboardChanged = false;

    QList<Core::DownloadItemPtr> m_sortedSource;
    QList<Core::DownloadItemPtr> m_sorted;
    bool m_fullRefresh = true;
};

// What tests reach inside the window: its state, controls, timers and the
// seams they replace (the add dialog, the .torrent picker, the tool upkeep,
// the restart after an update). The window's one friend; nothing else
// outside the window touches these.
class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(MainWindow& window) : m_w(window) {}
    auto& DetailsWindows() { return m_w.DetailsWindows; }
    auto& RefreshProbeBound() { return m_w.RefreshProbeBound; }
    auto& ToolsStop() { return m_w.ToolsStop; }
    auto& ExtensionsExpanded() { return m_w.ExtensionsExpanded; }
    auto& ShowAddDialog() { return m_w.ShowAddDialog; }
    auto& PickTorrentFiles() { return m_w.PickTorrentFiles; }
    auto& PendingRequests() { return m_w.PendingRequests; }
    auto& LastClipboardText() { return m_w.LastClipboardText; }
    auto& MaintainTools() { return m_w.MaintainTools; }
    auto& ClipboardTimer() { return m_w.ClipboardTimer; }
    auto& TrayIcon() { return m_w.TrayIcon; }
    auto& CompletionChoice() { return m_w.CompletionChoice; }
    auto& UpdateBusy() { return m_w.UpdateBusy; }
    auto& PendingUpdate() { return m_w.PendingUpdate; }
    auto& UpdateStatusText() { return m_w.UpdateStatusText; }
    auto& UpdateButton() { return m_w.UpdateButton; }
    auto& UpdateButtonText() { return m_w.UpdateButtonText; }
    auto& UpdateCheckTimer() { return m_w.UpdateCheckTimer; }
    auto& StartUpdatedApp() { return m_w.StartUpdatedApp; }
    auto& CurrentFilter() { return m_w.CurrentFilter; }
    auto& DialogOpen() { return m_w.DialogOpen; }
    auto& Started() { return m_w.Started; }
    auto& ShuttingDown() { return m_w.ShuttingDown; }
    auto& CloseAllowed() { return m_w.CloseAllowed; }
    auto& WasBusy() { return m_w.WasBusy; }
    auto& LastRssCheck() { return m_w.LastRssCheck; }
    auto& ContextItem() { return m_w.ContextItem; }
    auto& DownloadList() { return m_w.DownloadList; }
    auto& Model() { return m_w.Model; }
    auto& SearchBox() { return m_w.SearchBox; }
    auto& Toast() { return m_w.Toast; }
    auto& ToastText() { return m_w.ToastText; }
    auto& HeartbeatTimer() { return m_w.HeartbeatTimer; }
    auto& ToastTimer() { return m_w.ToastTimer; }

private:
    MainWindow& m_w;
};

} // namespace Tarnfetch
