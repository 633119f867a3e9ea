// The media runner in the manager: the cookie file of an added video page,
// orphaned cookie files at load, and removal that spares another download's
// files.

#include "core/engine/ManagerTestKit.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Tarnfetch::Testing {
namespace {

class MediaRunnerTest : public ManagerTest {
protected:
    DownloadItemPtr AddPage(const QString& url, const Text& cookies = std::nullopt)
    {
        LinkRequest request;
        request.Url = url;
        request.Media = true;
        request.UseYtDlp = true;
        request.NetscapeCookies = cookies;
        AddOptions paused;
        paused.Start = false;
        return BlockOn(Manager->AddAsync(request, paused));
    }
    void Touch(const QString& name)
    {
        QFile f(Downloads + '/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
};

TEST_F(MediaRunnerTest, CookieFilesLiveAsLongAsTheirDownload)
{
    Make();
    Manager->Load();
    const auto item = AddPage("https://example.org/watch?v=1", QStringLiteral("example.org\tFALSE\t/\tFALSE\t0\ta\t1\n"));
    ASSERT_EQ(item->Record.Kind, DownloadKind::Media);
    ASSERT_TRUE(item->Record.CookieFile.has_value());
    const QString cookie = *item->Record.CookieFile;
    EXPECT_EQ(QFileInfo(cookie).fileName(), *item->Record.Id + ".txt");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(cookie).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto plain = AddPage("https://example.org/watch?v=2");
    EXPECT_FALSE(plain->Record.CookieFile.has_value());
    Saved();

    // A cookie file that no download names is gone after the next load.
    const QString orphan = AppPaths::CookiesDir() + "/orphan.txt";
    QFile o(orphan);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.close();
    BlockOn(Manager->ShutdownAsync());
    WebUi.reset();
    Manager.reset();
    Make();
    Manager->Load();
    EXPECT_FALSE(QFileInfo::exists(orphan));
    EXPECT_TRUE(QFileInfo::exists(cookie));

    // Removing the download takes its cookie file along.
    BlockOn(Manager->RemoveAsync(Manager->Items().first(), false, true));
    EXPECT_FALSE(QFileInfo::exists(cookie));
}

TEST_F(MediaRunnerTest, APagesTitleNamesTheItemByTheFileNameRule)
{
    Make();
    Manager->Load();
    LinkRequest request;
    request.Url = QStringLiteral("https://example.org/watch?v=1");
    request.Media = true;
    // A right-to-left override would show "Song \u202E3pm.exe" as "Song exe.mp3".
    request.Title = QStringLiteral("Song \u202E3pm.exe");
    AddOptions paused;
    paused.Start = false;
    const auto item = BlockOn(Manager->AddAsync(request, paused));
    EXPECT_EQ(item->Record.FileName, QStringLiteral("Song _3pm.exe"));
}

TEST_F(MediaRunnerTest, RemovingOneOfTwoDownloadsOfTheSameVideoKeepsTheOthersPieces)
{
    Make();
    Manager->Load();
    const auto a = AddPage("https://example.org/watch?v=abc");
    const auto b = AddPage("https://example.org/watch?v=abc&t=1");
    for (const auto& item : {a, b}) {
        item->Record.MediaId = QStringLiteral("abc");
        item->Record.Status = DownloadStatus::Completed;
    }
    a->Record.FileName = QStringLiteral("T [abc].mp4");
    b->Record.FileName = QStringLiteral("T [abc] (1).mp4");
    for (const char* name : {"T [abc].mp4", "T [abc] (1).mp4", "T [abc].f137.mp4.part"}) Touch(name);
    Saved();
    // Loaded from the list, so the runner knows both.
    BlockOn(Manager->ShutdownAsync());
    WebUi.reset();
    Manager.reset();
    Make();
    Manager->Load();
    ASSERT_EQ(Manager->Items().size(), 2);
    BlockOn(Manager->RemoveAsync(Manager->Items().first(), true, true));
    EXPECT_FALSE(QFileInfo::exists(Downloads + "/T [abc].mp4"));
    EXPECT_TRUE(QFileInfo::exists(Downloads + "/T [abc] (1).mp4"));
    EXPECT_TRUE(QFileInfo::exists(Downloads + "/T [abc].f137.mp4.part"));
    // The last one with that id takes the leftovers.
    BlockOn(Manager->RemoveAsync(Manager->Items().first(), true, true));
    EXPECT_FALSE(QFileInfo::exists(Downloads + "/T [abc] (1).mp4"));
    EXPECT_FALSE(QFileInfo::exists(Downloads + "/T [abc].f137.mp4.part"));
}

} // namespace
} // namespace Tarnfetch::Testing
