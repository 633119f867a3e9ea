// The torrent entries of the list's context menu and the entry action on a
// completed torrent, over a torrent runner that records what it is asked.

#include "UiTestKit.h"

#include <QAction>
#include <QMenu>

namespace Tarnfetch::Testing {
namespace {

// Stands in for the torrent runner. The three torrent commands are written to the fixture's list
// in the order they arrive, and the remaining operations do nothing, so no torrent engine is
// involved.
class CommandRecorder : public DownloadRunner {
public:
    explicit CommandRecorder(QStringList& calls) : m_calls(calls) {}

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override { co_return download.Record; }
    void Launch(const DownloadItemPtr&) override {}
    void Stop(const DownloadItemPtr&) override {}
    // Echoes the item's own flag, so an item the test has marked as running is not reported as
    // stopped.
    bool Heartbeat(const DownloadItemPtr& item, qint64, qint64) override { return item->Running.load(); }
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr, bool, bool) override { co_return; }
    QCoro::Task<> MoveAsync(DownloadItemPtr, QString) override { co_return; }
    QCoro::Task<> ToggleSeedingAsync(DownloadItemPtr item) override { return Note("seeding", item); }
    QCoro::Task<> ForceRecheckAsync(DownloadItemPtr item) override { return Note("recheck", item); }
    QCoro::Task<> ToggleSequentialAsync(DownloadItemPtr item) override { return Note("sequential", item); }

private:
    // Being a coroutine, it takes the item by value to keep its own pointer in the frame. A QCoro
    // task starts running when it is called, so the entry is in the list as soon as the command
    // returns.
    QCoro::Task<> Note(const char* what, DownloadItemPtr item)
    {
        m_calls << QString::fromLatin1(what) + u' ' + item->Record.FileName.value_or(QString());
        co_return;
    }
    QStringList& m_calls;
};

class TorrentMenu : public WindowTest {
protected:
    TorrentMenu()
    {
        MoreRunners = [this](RunnerTable& t) {
            t.Set(DownloadKind::Torrent, [this](RunnerHost&) { return std::make_unique<CommandRecorder>(Calls); });
        };
    }

    // The entries the menu shows for target, with their state.
    QStringList Shown(const QString& target)
    {
        // Has to come before BuildContextMenu, which builds for this item. The menu is made anew
        // on each call, so changes to the item's flags show up in the next one.
        Inside(*Window).ContextItem() = ItemNamed(target);
        QMenu* menu = Window->BuildContextMenu();
        QStringList out;
        // Keeps the menu's order, leaves out separators and hidden entries, and marks disabled
        // ones, as in "Refresh link... (off)".
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->isVisible()) out << a->text() + (a->isEnabled() ? "" : " (off)");
        delete menu;
        return out;
    }

    // Needs the exact text. A missing entry triggers nothing, and neither does a disabled one;
    // both show up as a gap in Calls.
    void Trigger(const QString& target, const QString& text)
    {
        Inside(*Window).ContextItem() = ItemNamed(target);
        QMenu* menu = Window->BuildContextMenu();
        for (QAction* a : menu->actions())
            if (a->text() == text) a->trigger();
        delete menu;
    }

    // One line for each command, such as "seeding done.iso".
    QStringList Calls;
};

TEST_F(TorrentMenu, EntriesFollowTheTargetsKindStatusAndFlagsAndReachTheManager)
{
    auto done = Record("done.iso", DownloadStatus::Completed, 1, DownloadKind::Torrent);
    auto waiting = Record("waiting.iso", DownloadStatus::Paused, 2, DownloadKind::Torrent);
    waiting.SequentialDownload = true;
    auto running = Record("running.iso", DownloadStatus::Paused, 3, DownloadKind::Torrent);
    auto web = Record("web.bin", DownloadStatus::Paused, 4);
    Open({done, waiting, running, web});
    ItemNamed("running.iso")->Running = true;

    const QStringList common{"Progress details", "Open file", "Show in folder", "Set location...",
                             "Refresh link... (off)", "Check SHA-256... (off)"};
    const QStringList rest{"Resume", "Pause", "Copy link", "Delete...", "Clear list..."};
    // The full list is compared, so order counts too: rest.mid(0, 2) is Resume and Pause, the
    // queue entry comes next, and rest.mid(2) adds the remaining three.
    EXPECT_EQ(Shown("done.iso"), (common + QStringList{"Resume seeding", "Check data (recheck)"} + rest.mid(0, 2) +
                                  QStringList{"Prioritize in queue (off)"} + rest.mid(2)));
    // Flips only the flag; the status stays completed, and the label must follow the flag.
    ItemNamed("done.iso")->Seeding = true;
    EXPECT_TRUE(Shown("done.iso").contains("Stop seeding"));
    EXPECT_FALSE(Shown("done.iso").contains("Resume seeding"));
    const QStringList waitingShown = Shown("waiting.iso");
    EXPECT_TRUE(waitingShown.contains("Check data (recheck)"));
    EXPECT_TRUE(waitingShown.contains("Sequential download: On"));
    EXPECT_FALSE(waitingShown.contains("Resume seeding"));
    const QStringList runningShown = Shown("running.iso");
    EXPECT_FALSE(runningShown.contains("Check data (recheck)")) << "a running torrent is not checked";
    EXPECT_TRUE(runningShown.contains("Sequential download: Off"));
    // An ordinary download gets none of the torrent entries, not even disabled ones.
    for (const QString& entry : Shown("web.bin"))
        EXPECT_FALSE(entry.contains("seeding") || entry.contains("recheck") || entry.contains("Sequential")) << entry.toStdString();

    Trigger("done.iso", "Stop seeding");
    Trigger("done.iso", "Check data (recheck)");
    Trigger("waiting.iso", "Sequential download: On");
    // A card's or row's button on a completed torrent toggles its seeding.
    Window->OnEntryAction(ItemNamed("done.iso"));
    // The first three come from the menu and the last from the entry action, in that order and
    // with nothing in between.
    EXPECT_EQ(Calls, (QStringList{"seeding done.iso", "recheck done.iso", "sequential waiting.iso", "seeding done.iso"}));
    // The entry action on a completed torrent must not fall through to showing the file on the
    // desktop.
    EXPECT_TRUE(Desktop->Shown.isEmpty());
}

} // namespace
} // namespace Tarnfetch::Testing
