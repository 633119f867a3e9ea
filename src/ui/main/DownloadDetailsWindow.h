#pragma once

// The window that shows one download in depth: header, progress, last error,
// eight statistics by kind, and a body: the segment map and table for HTTP and
// media, the torrent tabs (pieces, files, trackers, peers, options) for
// torrents. No timer of its own: the main window's refresh calls Refresh. A
// top-level window parented to the main window. UI thread only.

#include "core/engine/DownloadManager.h"
#include "core/torrent/TorrentDetails.h"
#include "ui/dialogs/TorrentFileList.h"
#include "ui/main/DetailsModel.h"

#include <QAbstractTableModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSpinBox;
class QTabWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace Tarnfetch {

class DesktopService;
class DownloadLogWindow;
class FlatButton;
class MainWindow;
class SegmentMap;

// The segment table's rows: one per segment, painted by a delegate.
class SegmentTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void SetRows(QList<SegmentRowCells> rows);
    const QList<SegmentRowCells>& Rows() const { return m_rows; }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 6; }
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<SegmentRowCells> m_rows;
};

class DownloadDetailsWindow : public QWidget {
    Q_OBJECT
public:
    DownloadDetailsWindow(MainWindow* owner, Core::DownloadManager& manager, Core::DownloadItemPtr item,
                          std::shared_ptr<DesktopService> desktop);
    ~DownloadDetailsWindow() override;

    void Build();
    void Refresh();
    void Toggle();
    void ShowLog();
    const Core::DownloadItemPtr& Item() const { return m_item; }

    // Seconds of a steady clock; tests put their own.
    static std::function<double()>& Clock();

    // The value shown for a statistic, by its English label; for tests.
    QString StatValue(const char* label) const;

    // Controls tests and the refresh touch.
    QLabel* TitleLabel = nullptr;
    QLabel* PercentLabel = nullptr;
    QLabel* Pill = nullptr;
    QLabel* ErrorLine = nullptr;
    QProgressBar* Bar = nullptr;
    QLabel* Hint = nullptr;
    SegmentMap* Map = nullptr;
    QWidget* SegmentPart = nullptr;
    QWidget* SegmentTablePanel = nullptr;
    QTableView* SegmentTable = nullptr;
    SegmentTableModel* Segments = nullptr;
    FlatButton* ToggleButton = nullptr;
    QPointer<DownloadLogWindow> LogWindow;
    SegmentSpeeds Speeds;
    SegmentPlan LastPlan;

    // The torrent part.
    QTabWidget* Tabs = nullptr;
    SegmentMap* PiecesMap = nullptr;
    QLabel* FilesHint = nullptr;
    TorrentFileList* FileList = nullptr;
    // The file list's entries; the list writes the user's ticks and priorities here.
    QList<TorrentFileEntry> Files;
    QLineEdit* TrackerBox = nullptr;
    QTreeWidget* TrackerList = nullptr;
    QLabel* PeersSummary = nullptr;
    QTreeWidget* PeerList = nullptr;
    QCheckBox* Sequential = nullptr;
    QSpinBox* DownLimit = nullptr;
    QSpinBox* UpLimit = nullptr;
    // The last details the engine gave; a refresh paints these while a fetch runs.
    Core::TorrentDetails Details;
    bool Fetching() const { return m_fetching; }
    // Resolves when the fetch in flight (if any) has ended; for tests.
    QCoro::Task<> FetchAsync();
    // Fetches of all details windows that have not ended yet; for tests.
    static int FetchesRunning();

    void OnFilesChanged();
    void OnFilePriorityChanged(int entry, qint32 listPriority);
    QCoro::Task<> AddTrackerAsync();
    QCoro::Task<> ReannounceAsync();
    QCoro::Task<> ApplyLimitsAsync();

    // The text of the footer's command button.
    QString ToggleLabel() const;

signals:
    // From the destructor, while this is still a details window: unlike at
    // destroyed(), a QPointer to it may still be read.
    void Ending();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* BuildHeader();
    QWidget* BuildSegmentPart();
    QWidget* BuildTorrentPart();
    QWidget* BuildFooter();
    void RefreshSegments(const DetailsSnapshot& s);
    bool ShowMediaSegments(bool visible);
    void RefreshTorrent(const DetailsSnapshot& s);
    void ApplyDetails(const DetailsSnapshot& s);
    void RebuildFiles(const QList<std::pair<QString, qint64>>& source, const DetailsSnapshot& s);
    const QList<std::pair<QString, qint64>>* TorrentFromFile(const DetailsSnapshot& s);
    int WantedParts() const;

    Core::DownloadManager& m_manager;
    Core::DownloadItemPtr m_item;
    std::shared_ptr<DesktopService> m_desktop;
    QPointer<MainWindow> m_owner;
    QWidget* m_content = nullptr;
    QBoxLayout* m_body = nullptr;
    QList<std::pair<QLabel*, std::pair<const char*, StatFunction>>> m_stats;
    StatInputs m_inputs;
    std::optional<Core::DownloadStatus> m_painted;
    bool m_sizeToContent = false;
    bool m_fetching = false;
    // The file source shown: 0 none, 1 the saved .torrent, 2 the engine's handle.
    int m_fileSource = 0;
    bool m_fileLoadTried = false;
    std::optional<QList<std::pair<QString, qint64>>> m_fileMeta;
    QList<Core::TorrentTrackerInfo> m_shownTrackers;
    bool m_trackersShownInactive = false;
    QMetaObject::Connection m_languageHook;
    QMetaObject::Connection m_themeHook;
};

} // namespace Tarnfetch
