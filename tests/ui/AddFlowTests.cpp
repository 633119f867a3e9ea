// The window's add commands: the dialog's answer turned into downloads
// (files checked by SHA-256), the queue while a dialog is open, the
// clipboard and the .torrent picker.

#include "AddDialogKit.h"

#include <QClipboard>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QGuiApplication>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// Runs the window's add commands from the request to the finished download. The first test lets
// the real dialog open and scripts it through the Opened hook, then compares the files on disk
// with the bytes served. The others put a coroutine in place of ShowAddDialog, which records the
// input and returns a prepared answer or none. OpenReal comes first in each case, since it builds
// the manager and the window that Inside(w) reaches into, and a hook must be set before the
// command that opens the dialog.
class AddFlowTest : public AddDialogTest {
protected:
    // Loads the manager before the window is built over it, and lets the pending show and layout
    // events run, so a test starts with a window that is already up. The reference stays good only
    // as long as the fixture keeps Window.
    MainWindow& OpenReal()
    {
        Make(true);
        Manager->Load();
        Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
        Window->show();
        QCoreApplication::processEvents();
        return *Window;
    }

    // The handler captures the body by value, because it runs on a later request, when the
    // caller's array may be gone.
    void ServeFile(const QByteArray& path, const QByteArray& body)
    {
        Server.Route(path, [body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    }

    // toHex gives lower-case digits, so the text compares directly with what Sha256OfFile returns.
    static QString Sha(const QByteArray& bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    // An empty list counts as not done; otherwise an add that created nothing would pass at once.
    // An item that ends in another state than Completed keeps the answer false until WaitUntil
    // gives up.
    bool AllDone()
    {
        return WaitUntil([&] {
            for (const auto& item : Manager->Items())
                if (item->Status() != DownloadStatus::Completed) return false;
            return !Manager->Items().isEmpty();
        });
    }
};

TEST_F(AddFlowTest, ResultsEndAsFilesWithTheRightHash)
{
    Settings.AllowCustomFileName = true;
    const QByteArray one = PatternBytes(200'000, 7);
    QList<QByteArray> parts;
    for (int i = 1; i <= 3; ++i) {
        // The lengths are 50,001, 50,002 and 50,003 bytes, so each body has its own hash and a
        // file saved under another link's name is noticed.
        parts << PatternBytes(50'000 + i, quint32(i));
        ServeFile("/g" + QByteArray::number(i) + ".bin", parts.last());
    }
    ServeFile("/one.bin", one);
    auto& w = OpenReal();

    // One file with a custom name, category and tags.
    AddDownloadDialog::Opened() = [&](AddDownloadDialog& d) {
        // With the timer stopped, the probe awaited in the script below is the one that counts,
        // and none starts by itself in between.
        d.ProbeTimer.stop();
        // The lambda captures nothing and gets the dialog as a parameter. Parameters are copied
        // into the coroutine's frame, while captures would live in the temporary lambda, which is
        // gone once Spawn returns and the coroutine is still waiting.
        UiErrors::Spawn([](AddDownloadDialog* dialog) -> QCoro::Task<> {
            // Becomes null if the dialog is destroyed during the probe; the check after the await
            // then ends the script before it touches a dead object.
            QPointer<AddDownloadDialog> guard(dialog);
            co_await dialog->ProbeAsync();
            if (!guard) co_return;
            dialog->NameBox->setText(QStringLiteral("renamed"));
            dialog->TagsBox->setText(QStringLiteral("a, b"));
            co_await dialog->Submit(true);
        }(&d));
    };
    BlockOn(w.AddAsync({Request(Server.Url(QStringLiteral("/one.bin")))}, false));
    ASSERT_EQ(Manager->Items().size(), 1);
    ASSERT_TRUE(AllDone());
    // The name was typed without an extension, and the file still ends in .bin as the link does.
    EXPECT_EQ(Sha256OfFile(QDir(Downloads).filePath(QStringLiteral("renamed.bin"))), Sha(one));
    EXPECT_EQ(Manager->Items()[0]->Record.Tags, (QStringList{"a", "b"}));

    // A batch from the clipboard: one link unticked, the others fetched.
    QGuiApplication::clipboard()->setText(Server.Url(QStringLiteral("/g[1-3].bin")));
    // Replaces the first hook, which would otherwise type "renamed" and the tags into this dialog
    // too.
    AddDownloadDialog::Opened() = [&](AddDownloadDialog& d) {
        d.ProbeTimer.stop();
        UiErrors::Spawn([](AddDownloadDialog* dialog) -> QCoro::Task<> {
            QPointer<AddDownloadDialog> guard(dialog);
            co_await dialog->ProbeAsync();
            if (!guard) co_return;
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Batch download"));
            // Index 1 is the second link: [1-3] expands to g1, g2, g3, so g2.bin is the one left
            // out.
            dialog->Links_->SetChecked(1, false);
            co_await dialog->Submit(true);
        }(&d));
    };
    BlockOn(w.AddFromClipboardAsync(true));
    // The remembered text is the pattern as copied, not the three links made from it.
    EXPECT_EQ(Inside(w).LastClipboardText(), Server.Url(QStringLiteral("/g[1-3].bin")));
    // One item from the first part plus two from the batch.
    ASSERT_EQ(Manager->Items().size(), 3);
    ASSERT_TRUE(AllDone());
    EXPECT_EQ(Sha256OfFile(QDir(Downloads).filePath(QStringLiteral("g1.bin"))), Sha(parts[0]));
    EXPECT_EQ(Sha256OfFile(QDir(Downloads).filePath(QStringLiteral("g3.bin"))), Sha(parts[2]));
    EXPECT_FALSE(QFileInfo::exists(QDir(Downloads).filePath(QStringLiteral("g2.bin"))));
    // Stricter than the missing file: the server got no request for the unticked link, not even
    // from the dialog's probe.
    EXPECT_TRUE(Server.RequestsTo("/g2.bin").isEmpty());
    EXPECT_FALSE(Inside(w).DialogOpen());
}

TEST_F(AddFlowTest, CategoriesAndTagsAreSavedAndFailuresCollected)
{
    auto& w = OpenReal();
    Answers answers;
    std::optional<AddDialogInput> seen;
    Inside(w).ShowAddDialog() = [&](const AddDialogInput& input) -> QCoro::Task<std::optional<AddResult>> {
        seen = input;
        AddResult r;
        // The refused ftp link sits between two good ones, so the two items expected below show
        // that a failure does not stop the requests after it.
        r.Requests = {Request(Server.Url(QStringLiteral("/x.bin"))), Request(QStringLiteral("ftp://nope/y")),
                      Request(Server.Url(QStringLiteral("/z.bin")))};
        r.Folder = Downloads;
        // This test sets up no route for x.bin or z.bin, so the items are added without being
        // started.
        r.Start = false;
        r.Category = QStringLiteral("Work");
        r.Tags = QStringList{QStringLiteral("t")};
        co_return r;
    };
    BlockOn(w.AddAsync({Request(QStringLiteral("https://a/b"))}, true));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->Batch);
    EXPECT_TRUE(seen->Requests[0].Batch);
    ASSERT_EQ(Manager->Items().size(), 2);
    const QList<DownloadRecord> saved = Saved();
    ASSERT_EQ(saved.size(), 2);
    for (const DownloadRecord& r : saved) {
        EXPECT_EQ(r.Category, QStringLiteral("Work"));
        EXPECT_EQ(r.Tags, QStringList{QStringLiteral("t")});
    }
    // One refused link out of three gives exactly one message, with nothing to choose but OK.
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Title, QStringLiteral("Add download"));
    EXPECT_EQ(answers.Asked[0].Buttons, QStringList{QStringLiteral("OK")});
}

TEST_F(AddFlowTest, RequestsWaitWhileADialogIsOpenAndRunInOrder)
{
    auto& w = OpenReal();
    QList<QString> order;
    bool release = false;
    Inside(w).ShowAddDialog() = [&](const AddDialogInput& input) -> QCoro::Task<std::optional<AddResult>> {
        // value(0) yields a default request for an empty list instead of reading out of range, so
        // a dialog opened for nothing would show up as "<empty>" in the order.
        order << input.Requests.value(0).Url.value_or(QStringLiteral("<empty>"));
        while (!release) co_await QCoro::sleepFor(5ms);
        co_return std::nullopt;
    };
    // Spawned, not blocked on: the dialog stays open until release is set further down, so BlockOn
    // would wait for good. The check right after it relies on the coroutine running at once up to
    // its first wait.
    UiErrors::Spawn(w.AddAsync({Request(QStringLiteral("https://h/1"))}, false));
    ASSERT_TRUE(Inside(w).DialogOpen());
    BlockOn(w.AddAsync({Request(QStringLiteral("https://h/2"))}, false));
    BlockOn(w.AddAsync({}, false));  // an empty list is dropped
    BlockOn(w.AddAsync({Request(QStringLiteral("https://h/3"))}, true));
    // h/2 and h/3 wait; the empty list and the clipboard call left nothing behind.
    EXPECT_EQ(Inside(w).PendingRequests().size(), 2);
    BlockOn(w.AddFromClipboardAsync(false));  // does nothing while a dialog is open
    EXPECT_EQ(order.size(), 1);
    release = true;
    // The third entry is logged when its dialog opens, so the count alone would be reached while
    // that dialog is still up.
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 3 && !Inside(w).DialogOpen(); }));
    EXPECT_EQ(order, (QStringList{"https://h/1", "https://h/2", "https://h/3"}));
    EXPECT_TRUE(Inside(w).PendingRequests().isEmpty());

    // Once shutting down no flow starts.
    Inside(w).ShuttingDown() = true;
    BlockOn(w.AddAsync({Request(QStringLiteral("https://h/4"))}, false));
    EXPECT_EQ(order.size(), 3);
    // Put back so that the fixture is torn down with the flag as it was.
    Inside(w).ShuttingDown() = false;
}

TEST_F(AddFlowTest, ClipboardAndTorrentPickerHandTheirLinksOver)
{
    auto& w = OpenReal();
    QList<AddDialogInput> inputs;
    Inside(w).ShowAddDialog() = [&](const AddDialogInput& input) -> QCoro::Task<std::optional<AddResult>> {
        inputs << input;
        co_return std::nullopt;
    };
    const struct {
        const char* Clipboard;
        QStringList Urls;
    } cases[] = {
        {"  see https://h/a.zip and https://h/b.zip  ", {"https://h/a.zip", "https://h/b.zip"}},
        {"https://h/f[9-1].bin", {"https://h/f[9-1].bin"}},  // a bad pattern reaches the dialog whole
        {"", {}},
    };
    for (const auto& c : cases) {
        QGuiApplication::clipboard()->setText(QString::fromUtf8(c.Clipboard));
        BlockOn(w.AddFromClipboardAsync(false));
        QStringList urls;
        // If no dialog opened, last() would still hold the row before. The row with the empty
        // clipboard therefore also shows that the dialog opens with no requests at all.
        for (const LinkRequest& r : inputs.last().Requests) urls << r.Url.value_or(QString());
        EXPECT_EQ(urls, c.Urls) << c.Clipboard;
        EXPECT_FALSE(inputs.last().Batch);
    }
    Inside(w).PickTorrentFiles() = []() -> QCoro::Task<QStringList> { co_return QStringList{"/tmp/a.torrent", "", "/tmp/b.torrent"}; };
    BlockOn(w.AddTorrentFileAsync());
    // Three paths were picked, and the empty one in the middle is dropped.
    ASSERT_EQ(inputs.last().Requests.size(), 2);
    EXPECT_EQ(inputs.last().Requests[1].Url, QStringLiteral("/tmp/b.torrent"));
    // An empty pick must not open the dialog, which shows only in the number of inputs staying the
    // same.
    const int before = int(inputs.size());
    Inside(w).PickTorrentFiles() = []() -> QCoro::Task<QStringList> { co_return QStringList{}; };
    BlockOn(w.AddTorrentFileAsync());
    EXPECT_EQ(inputs.size(), before);
}

TEST_F(AddFlowTest, SidebarButtonsAndEmptyHint)
{
    auto& w = OpenReal();
    w.RefreshAll();
    EXPECT_EQ(w.EmptyHint(),
              QStringLiteral("Click \"Add download\", paste a link with Ctrl+V, or drop a .torrent file here.\nWith "
                             "the browser extension, downloads and videos come here by themselves."));
    // Both lines show whole, in either language (a wrapped label was given the height of a wider one).
    for (const bool vi : {true, false}) {
        L::SetVietnamese(vi);
        w.RefreshAll();
        QCoreApplication::processEvents();
        QLabel* hint = nullptr;
        for (QLabel* l : w.findChildren<QLabel*>())
            if (l->text() == w.EmptyHint()) hint = l;
        ASSERT_TRUE(hint) << vi;
        // heightForWidth is the height the wrapped text needs at the label's real width, so the
        // layout must have run before this is read.
        EXPECT_GE(hint->height(), hint->heightForWidth(hint->width())) << vi;
    }
    QList<bool> batches;
    Inside(w).ShowAddDialog() = [&](const AddDialogInput& input) -> QCoro::Task<std::optional<AddResult>> {
        batches << input.Batch;
        co_return std::nullopt;
    };
    for (const char* label : {"Add download", "Batch download"}) {
        FlatButton* found = nullptr;
        for (FlatButton* b : w.findChildren<FlatButton*>())
            if (b->Label() == QString::fromUtf8(label)) found = b;
        ASSERT_TRUE(found) << label;
        found->click();
    }
    // A click hands back no task to block on, so the test polls until both dialogs have been asked
    // for.
    ASSERT_TRUE(WaitUntil([&] { return batches.size() == 2; }));
    EXPECT_EQ(batches, (QList<bool>{false, true}));
    // With a search text set, an empty list no longer means that nothing was added, and the hint
    // goes away.
    Inside(w).SearchBox()->setText(QStringLiteral("zzz"));
    w.RefreshAll();
    EXPECT_EQ(w.EmptyHint(), QString());
}

} // namespace
} // namespace Tarnfetch::Testing
