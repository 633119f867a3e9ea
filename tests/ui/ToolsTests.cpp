// The tools: the checksum dialog, the torrent creator dialog, the link
// refresh flow against a real local server and the real HTTP engine, the
// sidebar's Tools section and its screenshots.

#include "UiTestKit.h"

#include "core/engine/storage/TemporaryStorage.h"
#include "core/engine/WorkerRegistry.h"
#include "core/model/Format.h"
#include "core/torrent/TorrentService.h"
#include "support/FaultHttpServer.h"
#include "ui/dialogs/ChecksumDialog.h"
#include "ui/dialogs/RefreshLinkDialog.h"
#include "ui/dialogs/TorrentCreatorDialog.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"

#include <QCheckBox>
#include <QClipboard>
#include <QSignalSpy>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>

#include <libtorrent/torrent_info.hpp>

#include <condition_variable>

namespace Tarnfetch::Testing {
namespace {

// Uppercase because the dialog shows its digest in uppercase, so the result can be compared with
// ResultBox as it stands.
QString Hex(const QString& path) { return Sha256OfFile(path).toUpper(); }

// Creates missing parent folders first, so callers can name nested paths directly. The assertion
// returns from this helper only: if the file can't be opened the failure is recorded, but the
// calling test goes on. The QFile closes on return, so the bytes are written out before the caller
// uses the path.
void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Reads the colour from the label's palette as #RRGGBB in uppercase; expected theme colours are
// put through the same conversion before they are compared.
QString Colour(const QLabel* label) { return label->palette().color(QPalette::WindowText).name().toUpper(); }

// Holds a worker thread until the test opens it.
class Gate {
public:
    // Counts the arrival, then blocks the calling thread until Open. The predicate covers spurious
    // wakeups and also the case where the gate was opened first: then the call returns at once.
    void Pass()
    {
        std::unique_lock lock(m_lock);
        ++m_reached;
        m_changed.notify_all();
        // The wait gives up the lock while it sleeps, which is what lets the test thread call
        // WaitReached, Reached and Open meanwhile.
        m_changed.wait(lock, [&] { return m_open; });
    }
    // Polls the counter instead of sleeping on m_changed, and holds the lock only for each look,
    // so a worker on its way into Pass is not kept out.
    bool WaitReached()
    {
        return WaitUntil([&] {
            std::lock_guard lock(m_lock);
            return m_reached > 0;
        });
    }
    // Sets the flag under the lock, so a worker between testing the predicate and falling asleep
    // cannot miss the wakeup. There is no way to close the gate again; a test that needs to hold a
    // second worker makes a second Gate.
    void Open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    int Reached()
    {
        std::lock_guard lock(m_lock);
        return m_reached;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Arrivals so far, including those already let through; it does not go down when the gate
    // opens.
    int m_reached = 0;
    bool m_open = false;
};

// Delivers pending events before grabbing, so that queued layout and style changes are in the
// picture. The image is returned for pixel checks even if writing the PNG fails, which is recorded
// without ending the test.
QImage Save(QWidget* w, const QString& name)
{
    QCoreApplication::processEvents();
    const QImage img = w->grab().toImage();
    QDir().mkpath(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR));
    EXPECT_TRUE(img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/") + name + QStringLiteral(".png")));
    return img;
}

// Takes image pixels. Callers pass widget coordinates, which are the same only while the device
// pixel ratio is 1.
QString At(const QImage& img, int x, int y) { return QColor(img.pixel(x, y)).name().toUpper(); }

// ---- Checksum ----

class ChecksumTest : public WindowTest {
protected:
    // The hook is shared by all dialogs and captures locals of the test body by reference, so it
    // must not stay set for the next test.
    ~ChecksumTest() override { ChecksumDialog::AfterBlockForTesting() = nullptr; }
};

// Holds the worker inside its first block to look at the dialog before the digest is known, then
// lets it finish and runs several pasted values against the one result.
TEST_F(ChecksumTest, ShowsTheDigestAndComparesWhatIsPasted)
{
    auto& w = Open({});
    const QString path = Env.Root() + QStringLiteral("/three.bin");
    WriteBytes(path, PatternBytes(3 << 20));
    Gate gate;
    // Must be set before the dialog is shown. Only the first block stops here: Reached is 0 then
    // and 1 afterwards, so later blocks skip the gate.
    ChecksumDialog::AfterBlockForTesting() = [&](qint64) {
        if (gate.Reached() == 0) gate.Pass();
    };
    ChecksumDialog d(&w, path);
    d.show();
    // From here until gate.Open the worker sits in the hook, so the digest cannot arrive between
    // the checks below.
    ASSERT_TRUE(gate.WaitReached());
    // Typed before the digest is known: nothing is compared yet.
    d.ExpectedBox->setText(QStringLiteral("  ") + Hex(path).toLower() + QStringLiteral("\n"));
    EXPECT_TRUE(d.StatusLine->text().startsWith(QStringLiteral("Calculating SHA-256"))) << d.StatusLine->text().toStdString();
    EXPECT_FALSE(d.CopyButton->isEnabled());
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !d.ResultBox->toPlainText().isEmpty(); }));
    EXPECT_EQ(d.ResultBox->toPlainText(), Hex(path));
    EXPECT_TRUE(d.CopyButton->isEnabled());
    // The box was not touched after the digest arrived, so finishing the calculation must itself
    // compare what was typed earlier. Spaces, the line break and lowercase letters don't count as
    // differences.
    EXPECT_EQ(d.StatusLine->text(), "Match: the file checksum is correct.");

    const QString digest = Hex(path);
    // Each case is a pasted text with the status and colour it must give: the digest in lowercase,
    // one changed digit at full length, 63 and 65 digits, 64 characters with a non-hex letter, and
    // blanks only. The changed digit is sure to differ: a leading A becomes B, and anything else
    // becomes A.
    struct Case {
        QString Pasted, Status, Colour;
    } cases[] = {
        {digest.toLower(), "Match: the file checksum is correct.", AppTheme::Success.name().toUpper()},
        {QString(digest).replace(0, 1, digest[0] == u'A' ? u'B' : u'A'), "Mismatch: the checksums differ.",
         AppTheme::Danger.name().toUpper()},
        {digest.left(63), "Enter a valid 64-character SHA-256 hash.", AppTheme::Warning.name().toUpper()},
        {digest + u'0', "Enter a valid 64-character SHA-256 hash.", AppTheme::Warning.name().toUpper()},
        {digest.left(63) + u'g', "Enter a valid 64-character SHA-256 hash.", AppTheme::Warning.name().toUpper()},
        {QStringLiteral("   "), "SHA-256 calculated. Paste a hash to compare.",
         AppTheme::Current().SubText.name().toUpper()},
    };
    for (const Case& c : cases) {
        // Setting the text alone has to bring the status up to date; the file is not hashed again
        // between cases.
        d.ExpectedBox->setText(c.Pasted);
        QCoreApplication::processEvents();
        EXPECT_EQ(d.StatusLine->text(), c.Status) << c.Pasted.toStdString();
        EXPECT_EQ(Colour(d.StatusLine), c.Colour) << c.Pasted.toStdString();
    }
    d.CopyButton->click();
    // The last case left only blanks in the box, so the button must take the calculated digest, in
    // uppercase, and not the pasted text.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), digest);
}

TEST_F(ChecksumTest, AMissingFileShowsTheErrorAndAnEmptyFileItsDigest)
{
    auto& w = Open({});
    {
        ChecksumDialog d(&w, Env.Root() + QStringLiteral("/gone.iso"));
        // The spy is attached before show so that the signal cannot be missed. Computed is
        // expected once on failure as well as on success, which is why both halves of the test can
        // wait for it.
        QSignalSpy done(&d, &ChecksumDialog::Computed);
        d.show();
        ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
        // Only the fixed part is compared; the reason after the colon is left open.
        EXPECT_TRUE(d.StatusLine->text().startsWith(QStringLiteral("Could not calculate SHA-256: ")));
        EXPECT_EQ(Colour(d.StatusLine), AppTheme::Danger.name().toUpper());
        EXPECT_TRUE(d.ResultBox->toPlainText().isEmpty());
        EXPECT_FALSE(d.CopyButton->isEnabled());
    }
    const QString empty = Env.Root() + QStringLiteral("/empty");
    WriteBytes(empty, {});
    ChecksumDialog d(&w, empty);
    QSignalSpy done(&d, &ChecksumDialog::Computed);
    d.show();
    ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
    // Written out instead of calculated with Hex, so this check does not lean on the helper. An
    // empty file has a valid digest and must not look like a failure.
    EXPECT_EQ(d.ResultBox->toPlainText(), QStringLiteral("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
}

// Closing the dialog has to cancel the worker at the next block boundary instead of letting it
// read the file to the end.
TEST_F(ChecksumTest, ClosingAfterTheFirstBlockStopsTheWorker)
{
    auto& w = Open({});
    const QString path = Env.Root() + QStringLiteral("/big.bin");
    // The test relies on 8 MiB being more than one block; with a single block the count at the end
    // would prove nothing.
    WriteBytes(path, PatternBytes(8 << 20));
    Gate gate;
    // Atomic because the hook raises it on the worker's thread and the test reads it on its own.
    std::atomic<int> blocks{0};
    ChecksumDialog::AfterBlockForTesting() = [&](qint64) {
        ++blocks;
        gate.Pass();
    };
    // On the heap because WA_DeleteOnClose makes Qt delete it; d must not be used after close.
    auto* d = new ChecksumDialog(&w, path);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->show();
    ASSERT_TRUE(gate.WaitReached());
    // Taken before close, since the dialog may be gone afterwards. The shared pointer keeps the
    // handle alive for the checks on how the worker ended.
    const std::shared_ptr<WorkerHandle> worker = d->Worker();
    d->close();
    // Opened only after close, so the cancellation is already requested when the worker leaves the
    // hook. The other way round it could run through further blocks first, and the count of 1
    // would depend on timing.
    gate.Open();
    ASSERT_TRUE(BlockOn(WaitForWorker(worker, std::chrono::milliseconds(EventBound))));
    // The worker must end with the cancellation as its stored failure, not as if it had finished
    // normally.
    EXPECT_THROW(std::rethrow_exception(worker->Failure()), OperationCanceled);
    EXPECT_EQ(blocks.load(), 1);
}

// Of three items only c.bin is both completed and on disk: gone.bin is completed but its file was
// never written, and p.bin is paused.
TEST_F(ChecksumTest, OnlyACompletedFileOpensTheDialogAndItHoldsTheWindowsFlow)
{
    const QString folder = Env.MakeDir(QStringLiteral("done"));
    WriteBytes(folder + QStringLiteral("/c.bin"), PatternBytes(1000));
    auto done = Record("c.bin", DownloadStatus::Completed, 1);
    done.Folder = folder;
    auto gone = Record("gone.bin", DownloadStatus::Completed, 2);
    gone.Folder = folder;
    auto& w = Open({done, gone, Record("p.bin", DownloadStatus::Paused, 3)});
    EXPECT_FALSE(w.CanCheckSha256(ItemNamed("gone.bin")));
    EXPECT_FALSE(w.CanCheckSha256(ItemNamed("p.bin")));
    ASSERT_TRUE(w.CanCheckSha256(ItemNamed("c.bin")));
    // The menu is built for the context item, so this has to be set before BuildContextMenu.
    Inside(w).ContextItem() = ItemNamed("c.bin");
    QMenu* menu = w.BuildContextMenu();
    QAction* check = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Check SHA-256...") check = a;
    ASSERT_TRUE(check && check->isEnabled());
    check->trigger();
    auto* d = WaitForDialog<ChecksumDialog>(&w);
    ASSERT_TRUE(d);
    EXPECT_TRUE(Inside(w).DialogOpen());
    EXPECT_TRUE(WaitUntil([&] { return d->ExpectedBox->hasFocus(); }));
    ASSERT_TRUE(WaitUntil([&] { return !d->ResultBox->toPlainText().isEmpty(); }));
    EXPECT_EQ(d->ResultBox->toPlainText(), Hex(folder + QStringLiteral("/c.bin")));
    QTest::keyClick(d, Qt::Key_Escape);
    // The window's flow ends some time after the key press, so the flag is waited for, not read at
    // once.
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    delete menu;
}

// ---- Torrent creator ----

class CreatorTest : public WindowTest {
protected:
    // Set in the constructor, before a test calls Open, so the torrent engine is given the
    // loopback address from the start.
    CreatorTest() { Options.TorrentLocalAddress = QStringLiteral("127.0.0.1"); }
    // Clears the hook first because it captures a gate in the test body. The window goes before
    // WebUi and Manager, which it was built on, and the shutdown is waited for before Manager is
    // destroyed. Manager is null if the test never got as far as Open.
    ~CreatorTest() override
    {
        TorrentCreatorDialog::HashingHookForTesting() = nullptr;
        Window.reset();
        if (Manager) {
            BlockOn(Manager->ShutdownAsync());
            WebUi.reset();
            Manager.reset();
        }
    }

    // A folder of two files under Env.Root()/src.
    QString Share()
    {
        const QString s = Env.Root() + QStringLiteral("/src/Holiday photos");
        // Different sizes and seeds, so the two files cannot be mistaken for each other. The space
        // in the folder name is carried into the suggested file name and the torrent.
        WriteBytes(s + QStringLiteral("/one.jpg"), PatternBytes(300'000, 3));
        WriteBytes(s + QStringLiteral("/two.jpg"), PatternBytes(120'000, 4));
        return s;
    }

    // Opens the dialog as a user would and replaces its save picker, so no native file dialog
    // appears. The replacement reads SaveAs when it is called, so a test may set the path after
    // opening the dialog. Returns null if no dialog came up; callers assert on that.
    TorrentCreatorDialog* OpenCreator(MainWindow& w)
    {
        w.ToolButton(QStringLiteral("Create .torrent"))->click();
        auto* d = WaitForDialog<TorrentCreatorDialog>(&w);
        if (d) {
            d->PickSave = [this](QWidget*, const QString& title, const QString& suggested) {
                Asked << title + u'|' + suggested;
                return SaveAs;
            };
        }
        return d;
    }

    // One entry for each time the save picker was asked for, as title and suggested name joined by
    // a bar, such as "Save .torrent file|Holiday photos.torrent".
    QStringList Asked;
    // The path the replaced picker answers with.
    QString SaveAs;
};

// Goes from an empty form through to a seeding item: the form is refused without a source, then
// the written file is parsed with libtorrent and the manager's new item is followed until it is
// complete.
TEST_F(CreatorTest, CreatesTheFileAndTheManagerSeedsItFromTheSourcesParent)
{
    auto& w = Open({});
    Settings.ExtraTrackers = QStringLiteral("udp://tracker.example:1337/announce");
    TorrentCreatorDialog* d = OpenCreator(w);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->PieceSizeBox->currentText(), "Auto");
    EXPECT_EQ(d->PieceSizeBox->count(), 9);
    EXPECT_TRUE(d->SeedCheck->isChecked());
    // No source yet: the status line says so and no picker opens.
    d->CreateButton->click();
    EXPECT_EQ(d->StatusLine->text(), "Please choose a valid source file or folder.");
    EXPECT_TRUE(Asked.isEmpty());

    const QString share = Share();
    SaveAs = Env.Root() + QStringLiteral("/Holiday photos.torrent");
    // Blanks and the trailing slash must be stripped. Otherwise the suggested name below would not
    // be "Holiday photos.torrent", nor the item's folder the parent of the source.
    d->SourceBox->setText(QStringLiteral("  ") + share + QStringLiteral("/ "));
    d->PieceSizeBox->setCurrentIndex(1);
    d->CommentBox->setText(QStringLiteral("Ảnh"));
    d->TrackerBox->setPlainText(QStringLiteral("udp://tracker.example:1337/announce\n# note\nhttp://t2.example/announce"));
    // The dialog may delete itself when it is done, so the wait reads it through a QPointer and
    // accepts either a deleted or a hidden dialog.
    QPointer<TorrentCreatorDialog> guard(d);
    d->CreateButton->click();
    ASSERT_TRUE(WaitUntil([&] { return !guard || !guard->isVisible(); }));
    EXPECT_EQ(Asked, QStringList{"Save .torrent file|Holiday photos.torrent"});
    // Parses the file from disk; this constructor throws if it is missing or not a valid torrent,
    // which also fails the test.
    const lt::torrent_info ti(QFile::encodeName(SaveAs).toStdString());
    // Entry 1 of the size box, the first after Auto, is 64 KiB.
    EXPECT_EQ(ti.piece_length(), 65536);
    // Three lines were typed and two trackers remain: the line starting with # is skipped, and the
    // udp address counts once although it is also in Settings.ExtraTrackers.
    EXPECT_EQ(ti.trackers().size(), 2u);
    EXPECT_EQ(QString::fromStdString(ti.comment()), QStringLiteral("Ảnh"));
    ASSERT_EQ(Manager->Items().size(), 1);
    const DownloadItemPtr item = Manager->Items().first();
    EXPECT_EQ(item->Record.Kind, DownloadKind::Torrent);
    // The torrent carries the folder name "Holiday photos" itself, so the save folder must be its
    // parent. With the source folder as the save folder the engine would look one level too deep
    // and find nothing.
    EXPECT_EQ(item->Record.Folder, Env.Root() + QStringLiteral("/src"));
    // The engine finds every piece in place.
    ASSERT_TRUE(WaitUntil([&] {
        TorrentService::Of(Manager->Engine()).PostUpdates();
        Manager->Tick();
        return item->Status() == DownloadStatus::Completed;
    }));
    // Seeding must leave the source file exactly as it was written.
    EXPECT_EQ(Hex(share + QStringLiteral("/one.jpg")), Sha256Of(PatternBytes(300'000, 3)).toUpper());
}

// The two ways of leaving the dialog differ on purpose: the Close button cancels the work, while
// closing the window only hides the progress and the torrent is still written and added.
TEST_F(CreatorTest, CloseCancelsButTheTitleBarLetsItFinish)
{
    auto& w = Open({});
    const QString share = Share();
    const QString old = Env.Root() + QStringLiteral("/old.torrent");
    // A file already at the chosen path shows that a cancelled creation does not touch its target.
    WriteBytes(old, "old bytes");
    Gate gate;
    TorrentCreatorDialog::HashingHookForTesting() = [&] { gate.Pass(); };

    // "Close" while hashing: cancelled, the old file as it was, nothing added.
    TorrentCreatorDialog* d = OpenCreator(w);
    ASSERT_TRUE(d);
    SaveAs = old;
    d->SourceBox->setText(share);
    d->PieceSizeBox->setCurrentIndex(1);
    QStringList endings;
    // Takes the status text at the moment the signal arrives. With d as the context object the
    // connection ends together with the dialog.
    QObject::connect(d, &TorrentCreatorDialog::CreationEnded, d, [&endings, d] { endings << d->StatusLine->text(); });
    d->CreateButton->click();
    ASSERT_TRUE(gate.WaitReached());
    EXPECT_FALSE(d->CreateButton->isEnabled());
    EXPECT_EQ(d->StatusLine->text(), "Hashing pieces...");
    // Clicked while the hashing is still held, so the cancellation is in place before the worker
    // can go on.
    d->CloseButton->click();
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return endings.size() == 1; }));
    EXPECT_EQ(endings, QStringList{"Cancelled."});
    QFile f(old);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "old bytes");
    EXPECT_TRUE(Manager->Items().isEmpty());

    // The title bar's close: the creation runs on, writes and adds.
    Gate second;
    // A fresh gate is needed because the first one is open for good and would no longer hold
    // anything.
    TorrentCreatorDialog::HashingHookForTesting() = [&] { second.Pass(); };
    d = OpenCreator(w);
    ASSERT_TRUE(d);
    SaveAs = Env.Root() + QStringLiteral("/new.torrent");
    d->SourceBox->setText(share);
    d->CreateButton->click();
    ASSERT_TRUE(second.WaitReached());
    // Nothing may rely on d from here on; the rest is checked through the manager and the file on
    // disk.
    d->close();
    second.Open();
    ASSERT_TRUE(WaitUntil([&] { return Manager->Items().size() == 1; }));
    EXPECT_TRUE(QFileInfo(SaveAs).size() > 0);
}

// ---- Link refresh ----

class RefreshTest : public WindowTest {
protected:
    static constexpr qint64 Size = 2 << 20;

    // A paused download from /old that holds part of its data.
    DownloadItemPtr Stalled(const QList<DownloadRecord>& others = {})
    {
        // One plain connection, so the partial data is a single run from the start of the file.
        // The range check in the same-tag test depends on that.
        Settings.SmartConnections = false;
        Settings.Connections = 1;
        Settings.DownloadFolder = Downloads;
        // Has to be on disk before Load reads the list.
        if (!others.isEmpty()) WriteList(JsonContext::Serialize(others));
        Make(true);
        Manager->Load();
        Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
        Window->show();
        // Generous, so that a slow machine doesn't turn a probe into a timeout; the stall test
        // lowers it again.
        Inside(*Window).RefreshProbeBound() = std::chrono::milliseconds(EventBound);
        // The gate is set at 512 KiB, a quarter of the 2 MiB body, so the item has some data but
        // is far from complete when it is paused.
        FaultGate gate(Server, 512 * 1024);
        ServeOptions old;
        old.ETag = "\"v1\"";
        old.Gate = &gate;
        // The handler copies old, and with it a bare pointer to the local gate, so this route must
        // be replaced before the function returns.
        Server.Route("/old", [old, this](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, Body, old); });
        LinkRequest request;
        request.Url = Server.Url(QStringLiteral("/old"));
        request.UseYtDlp = false;
        const DownloadItemPtr item = BlockOn(Manager->AddAsync(request));
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(gate.WaitReached());
        EXPECT_TRUE(WaitUntil([&] { return item->Downloaded.load() > 0; }));
        Manager->Pause(item);
        // Waits until the run has really ended, so Downloaded no longer changes and callers can
        // take it as a fixed number.
        EXPECT_TRUE(Ends(item));
        // The gate goes with this call; later requests get the plain file.
        ServeOptions plain;
        plain.ETag = "\"v1\"";
        Server.Route("/old", [plain, this](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, Body, plain); });
        // Lets go of a connection that may still be held, before the gate is destroyed at the end
        // of this call.
        gate.Open();
        Window->RefreshAll();
        return item;
    }

    // Runs the refresh flow, filling the dialog with link.
    void Refresh(const DownloadItemPtr& item, const QString& link)
    {
        auto task = Window->RefreshLinkAsync(item);
        auto* d = WaitForDialog<RefreshLinkDialog>(Window.get());
        ASSERT_TRUE(d);
        d->UrlBox->setText(link);
        d->CheckButton->click();
        ASSERT_TRUE(WaitUntil([&] { return task.isReady(); }));
    }

    // Nothing else is relied on to drive the manager here, so it is ticked by hand before each
    // look at the status.
    bool Completes(const DownloadItemPtr& item)
    {
        return WaitUntil([&] {
            Manager->Tick();
            return item->Status() == DownloadStatus::Completed;
        });
    }

    QByteArray Body = PatternBytes(Size, 11);
    // Declared after Body and therefore destroyed before it: the route handlers read Body through
    // this.
    FaultHttpServer Server;
    // Records the messages the window shows and replies by button index, so Then(0) picks the
    // first button, whichever one that is in the question at hand.
    Answers Answer;
};

TEST_F(RefreshTest, TheSameStrongTagKeepsTheDataAndFetchesOnlyWhatIsMissing)
{
    const DownloadItemPtr item = Stalled();
    const qint64 had = item->Downloaded.load();
    ASSERT_GT(had, 0);
    ServeOptions same;
    // The same tag as /old, without the W/ mark of a weak one, so the partial data may be kept.
    same.ETag = "\"v1\"";
    Server.Route("/new", [same, this](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, Body, same); });
    Answer.Then(0);
    Refresh(item, QStringLiteral("  ") + Server.Url(QStringLiteral("/new")) + QStringLiteral("  "));
    ASSERT_EQ(Answer.Asked.size(), 1);
    EXPECT_EQ(Answer.Asked[0].Buttons, (QStringList{"Keep downloaded data", "Restart from beginning", "Cancel"}));
    ASSERT_TRUE(Completes(item));
    const QList<RecordedRequest> asked = Server.RequestsTo("/new");
    // At least the probe and one request for the rest of the file.
    ASSERT_GE(asked.size(), 2);
    // After the probe, no range starts before the data already held.
    for (qsizetype i = 1; i < asked.size(); ++i) {
        const QByteArray range = asked[i].Header("Range").value_or(QByteArray());
        // Takes the start out of the range: in "bytes=524288-2097151" the six characters of
        // "bytes=" are skipped and the dash is at 12, which leaves the six digits 524288. A
        // request without the header yields 0 and fails, since had is above 0.
        EXPECT_GE(range.mid(6, range.indexOf('-') - 6).toLongLong(), had) << range.toStdString();
    }
    // Hashing the whole file also covers the seam between the old and the new part.
    EXPECT_EQ(Sha256OfFile(Downloads + u'/' + *item->Record.FileName), Sha256Of(Body));
}

TEST_F(RefreshTest, AnotherFileExplainsWhyAndRestartsFromZero)
{
    struct Case {
        const char* Name;
        ServeOptions Options;
        qint64 Size;
        QString Message;
    };
    // none keeps its defaults, so it stands for a server that sends no tag. noRanges has the
    // matching tag, which shows that a match is not enough without range support.
    ServeOptions otherTag, none, noRanges;
    otherTag.ETag = "\"v2\"";
    noRanges.ETag = "\"v1\"";
    noRanges.Ranges = false;
    const QString unverified = QStringLiteral("The server did not provide matching ETag or Last-Modified information. The partial data cannot be safely verified, so the download must restart from zero.");
    // The last case differs in both tag and size and still expects the size message, so the size
    // has to be judged before the tag.
    const QList<Case> cases{
        {"other tag", otherTag, Size, unverified},
        {"no validators", none, Size, unverified},
        {"no ranges", noRanges, Size,
         QStringLiteral("The new link does not support byte-range resume. The partial data must be discarded and the download restarted.")},
        {"other size", otherTag, Size + 1,
         QStringLiteral("The new link reports %1, while the partial file is %2. To avoid corrupting the file, the old partial data must be discarded and the download restarted.")
             .arg(Format::Size(Size + 1), Format::Size(Size))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const DownloadItemPtr item = Stalled();
        // A different seed from Body, so even at equal size a single leftover byte range from the
        // old file would show in the final hash.
        const QByteArray body = PatternBytes(c.Size, 12);
        // Captures by value because the server keeps the handler beyond this iteration.
        Server.Route("/new", [c, body](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, c.Options); });
        Answer.Asked.clear();
        Answer.Then(0);
        Refresh(item, Server.Url(QStringLiteral("/new")));
        ASSERT_EQ(Answer.Asked.size(), 1);
        EXPECT_EQ(Answer.Asked[0].Message, c.Message);
        // Keeping the data is not offered here, so the queued 0 means restart.
        EXPECT_EQ(Answer.Asked[0].Buttons, (QStringList{"Restart from beginning", "Cancel"}));
        ASSERT_TRUE(Completes(item));
        EXPECT_EQ(Sha256OfFile(Downloads + u'/' + *item->Record.FileName), Sha256Of(body));
        // Tears everything down by hand, window first, so that Stalled can build it again for the
        // next case.
        Window.reset();
        BlockOn(Manager->ShutdownAsync());
        WebUi.reset();
        Manager.reset();
        // The finished file would otherwise share its folder with the next case's download.
        QDir(Downloads).removeRecursively();
        QDir().mkpath(Downloads);
        // Deleted once the manager is gone, so the next Load doesn't find this case's item, nor
        // anything saved during shutdown.
        QFile::remove(AppPaths::DownloadsFile());
    }
}

TEST_F(RefreshTest, AStalledProbeTimesOutAndAnItemRemovedMeanwhileIsLeftAlone)
{
    const DownloadItemPtr item = Stalled();
    Server.Route("/stall", [](const RecordedRequest&, FaultConnection& c) { c.Stall(); });
    // Short, so the stalled request runs into the bound quickly.
    Inside(*Window).RefreshProbeBound() = std::chrono::milliseconds(200);
    Refresh(item, Server.Url(QStringLiteral("/stall")));
    ASSERT_EQ(Answer.Asked.size(), 1);
    EXPECT_EQ(Answer.Asked[0].Message, "The server timed out.");
    // A failed probe must leave the item on its old link.
    EXPECT_EQ(item->Record.Url, Server.Url(QStringLiteral("/old")));

    // Removed while the probe waits for the server's answer.
    Inside(*Window).RefreshProbeBound() = std::chrono::milliseconds(EventBound);
    FaultGate gate(Server, 0);
    ServeOptions same;
    same.ETag = "\"v1\"";
    Server.Route("/held", [same, &gate, this](const RecordedRequest& r, FaultConnection& c) {
        // Hold reports whether the connection may go on; if not, nothing is served.
        if (c.Hold(gate)) ServeBytes(r, c, Body, same);
    });
    // Done step by step because Refresh would wait for the end of the flow, and the item has to be
    // removed in the middle of it.
    auto task = Window->RefreshLinkAsync(item);
    auto* d = WaitForDialog<RefreshLinkDialog>(Window.get());
    ASSERT_TRUE(d);
    d->UrlBox->setText(Server.Url(QStringLiteral("/held")));
    d->CheckButton->click();
    // A zero bound makes each call a mere look. Blocking inside it would stop this thread, on
    // which the window's flow has to run.
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitReached(1, std::chrono::milliseconds(0)); }));
    BlockOn(Manager->RemoveAsync(item, false, false));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return task.isReady(); }));
    // The first entry is still the timeout message from above. Only one more may follow, so no
    // keep-or-restart question is asked for an item that is gone.
    ASSERT_EQ(Answer.Asked.size(), 2);
    EXPECT_EQ(Answer.Asked[1].Message, "The download was removed from the list.");
    EXPECT_FALSE(Inside(*Window).DialogOpen());
}

TEST_F(RefreshTest, TheDialogTrimsAndDropsControlCharactersAndEscapeGivesNothing)
{
    auto idle = Record("", DownloadStatus::Error, 1);
    // Without a file name the dialog has to fall back to the link as the item's name.
    idle.FileName.reset();
    idle.Referrer = QStringLiteral("https://page.example/");
    idle.UserAgent = QStringLiteral("Agent/1");
    auto& w = Open({idle});
    const DownloadItemPtr item = Inside(w).Model()->ItemAt(0);
    RefreshLinkDialog d(&w, *item);
    EXPECT_EQ(d.ItemName, QStringLiteral("http://127.0.0.1:9/"));
    EXPECT_EQ(d.ReferrerBox->text(), QStringLiteral("https://page.example/"));
    d.UrlBox->setText(QStringLiteral(" http://a.example/x\u0007y "));
    d.CookieBox->setText(QStringLiteral(" a=1;\u0001 b=2 "));
    // Control characters go as soon as the text is set, while the outer blanks stay in the box and
    // are trimmed only by Result.
    EXPECT_EQ(d.UrlBox->text(), QStringLiteral(" http://a.example/xy "));
    const LinkRequest r = d.Result();
    EXPECT_EQ(r.Url, QStringLiteral("http://a.example/xy"));
    EXPECT_EQ(r.Cookies, QStringLiteral("a=1; b=2"));
    EXPECT_EQ(r.Referrer, QStringLiteral("https://page.example/"));
    // The agent is taken over from the record without having been typed in the dialog.
    EXPECT_EQ(r.UserAgent, QStringLiteral("Agent/1"));

    // Escape gives no result; an empty link is refused by the window.
    Answers answers;
    auto task = w.RefreshLinkAsync(item);
    auto* shown = WaitForDialog<RefreshLinkDialog>(&w);
    ASSERT_TRUE(shown);
    // A valid link, so the silent end can only come from Escape and not from a refused input.
    shown->UrlBox->setText(QStringLiteral("http://x.example/"));
    QTest::keyClick(shown, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return task.isReady(); }));
    EXPECT_TRUE(answers.Asked.isEmpty());
    auto second = w.RefreshLinkAsync(item);
    shown = WaitForDialog<RefreshLinkDialog>(&w);
    ASSERT_TRUE(shown);
    // A well-formed link with another scheme: it must be refused with a message, and the item must
    // keep its link.
    shown->UrlBox->setText(QStringLiteral("ftp://x.example/"));
    // Enter in the link box checks the link as the button does.
    QTest::keyClick(shown->UrlBox, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return second.isReady(); }));
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Message, "Enter a valid HTTP or HTTPS URL.");
    EXPECT_EQ(item->Record.Url, QStringLiteral("http://127.0.0.1:9/"));
}

// ---- Tools section ----

class ToolsSectionTest : public WindowTest {
protected:
    // PATH belongs to the whole process, so it is saved here and put back by the destructor even
    // when a test stops early.
    ToolsSectionTest() : m_path(qgetenv("PATH")) {}
    ~ToolsSectionTest() override { qputenv("PATH", m_path); }
    QByteArray m_path;
};

TEST_F(ToolsSectionTest, ExtensionLinksOpenAStandInBrowserOrSayItIsMissing)
{
    auto& w = Open({});
    FlatButton* extension = w.ToolButton(QStringLiteral("Extension"));
    ASSERT_TRUE(extension);
    FlatButton* chrome = w.ToolButton(QStringLiteral("Chrome"));
    ASSERT_TRUE(chrome);
    EXPECT_FALSE(chrome->isVisible());
    extension->click();
    EXPECT_TRUE(chrome->isVisible());
    EXPECT_TRUE(Inside(w).ExtensionsExpanded());

    const QString bin = Env.MakeDir(QStringLiteral("bin"));
    const QString record = Env.Root() + QStringLiteral("/opened.txt");
    // A shell script under a browser's name that writes its arguments to the record file, so the
    // link it was given can be read back.
    WriteBytes(bin + QStringLiteral("/chromium"),
               QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(record).toUtf8());
    QFile::setPermissions(bin + QStringLiteral("/chromium"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", QFile::encodeName(bin));
    Answers answers;
    chrome->click();
    // Waits for content and not just for the file, because the shell creates it empty before echo
    // writes.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(record).size() > 0; }));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("/detail/hkmbfoaelpdcjnigkbahpfoemcdljngi"));
    w.ToolButton(QStringLiteral("Firefox"))->click();
    ASSERT_TRUE(WaitUntil([&] { return answers.Asked.size() == 1; }));
    EXPECT_EQ(answers.Asked[0].Title, "Extension");
    EXPECT_EQ(answers.Asked[0].Message, "Firefox is not installed.");

    // The state survives a rebuild.
    L::SetVietnamese(true);
    QCoreApplication::processEvents();
    // The button is looked up again because the rebuild may have replaced the one chrome points
    // to.
    EXPECT_TRUE(w.ToolButton(QStringLiteral("Chrome"))->isVisible());
}

TEST_F(ToolsSectionTest, ScreenshotsOfTheToolsInBothThemesAndLanguages)
{
    const QString file = Env.Root() + QStringLiteral("/ubuntu-24.04-desktop-amd64.iso");
    WriteBytes(file, PatternBytes(100'000));
    auto paused = Record("Báo cáo tài chính quý 3 năm 2024 — bản cuối cùng.pdf", DownloadStatus::Paused, 1);
    auto& w = Open({paused});
    // Set before the loop so that each rebuild shows the browser entries in the pictures too.
    Inside(w).ExtensionsExpanded() = true;
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        const bool dark = QByteArray(theme) == "dark";
        for (bool vi : {false, true}) {
            L::SetVietnamese(vi);
            // Makes file names such as tools-sidebar-light-en.png, one set for each pair of theme
            // and language. Both are applied before the dialogs are built.
            const QString tag = QStringLiteral("%1-%2").arg(QString::fromLatin1(theme), vi ? "vi" : "en");
            w.resize(1180, 720);
            const QImage main = Save(&w, QStringLiteral("tools-sidebar-") + tag);
            // The sidebar's colour beside the Tools entries.
            const QPoint p = w.ToolButton(QStringLiteral("Create .torrent"))->mapTo(&w, QPoint(2, 2));
            EXPECT_EQ(At(main, p.x() - 6, p.y()), dark ? "#12161D" : "#F7F8FA") << tag.toStdString();

            ChecksumDialog sum(&w, file);
            sum.show();
            ASSERT_TRUE(WaitUntil([&] { return !sum.ResultBox->toPlainText().isEmpty(); }));
            // Puts the dialog into its matching state for the picture.
            sum.ExpectedBox->setText(sum.ResultBox->toPlainText().toLower());
            const QImage s = Save(&sum, QStringLiteral("checksum-") + tag);
            EXPECT_EQ(s.width(), 620);
            EXPECT_EQ(At(s, 3, 3), dark ? "#0E1116" : "#EFF1F5") << tag.toStdString();

            // Dressed by hand to look like a creation at 40 percent; nothing is hashed.
            TorrentCreatorDialog creator(*Manager, &w);
            creator.SourceBox->setText(QStringLiteral("/home/user/Holiday photos"));
            creator.Progress->show();
            creator.Progress->setValue(40);
            creator.StatusLine->setText(L::T("Hashing pieces..."));
            creator.StatusLine->show();
            creator.show();
            // Sized after the progress bar and status line were shown, so the height hint takes
            // them into account.
            creator.resize(560, creator.sizeHint().height());
            const QImage c = Save(&creator, QStringLiteral("torrent-creator-") + tag);
            // Four pixels from the right end, well past the 40 percent that is filled, so this
            // samples the empty track, which must stand out from the dialog's background.
            const QPoint bar = creator.Progress->mapTo(&creator, QPoint(creator.Progress->width() - 4, 3));
            EXPECT_NE(At(c, bar.x(), bar.y()), At(c, 3, 3)) << "the track shows";

            RefreshLinkDialog refresh(&w, *Inside(w).Model()->ItemAt(0));
            refresh.show();
            const QImage r = Save(&refresh, QStringLiteral("refresh-link-") + tag);
            EXPECT_EQ(r.width(), 620);
            EXPECT_EQ(At(r, 3, r.height() - 3), dark ? "#171B23" : "#FFFFFF") << tag.toStdString();
        }
    }
}

} // namespace
} // namespace Tarnfetch::Testing
