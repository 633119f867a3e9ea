// A new link for a stalled HTTP download: keeping or dropping its partial data.

#include "ManagerTestKit.h"

#include "core/engine/http/ProbeResult.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/L.h"

#include <QFileInfo>
#include <gtest/gtest.h>

namespace Tarnfetch::Testing {
namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

class DownloadRefreshConcurrency : public ManagerTest {
protected:
    // A paused resumable download of 4 MiB with 1 MiB done in its part file.
    DownloadItemPtr Stalled(const char* etag)
    {
        Make();
        const auto item = Add(S("https://old.example.org/f"), false, S("f.bin"));
        {
            std::lock_guard guard(item->Lock);
            DownloadRecord& r = item->Record;
            r.TotalSize = 4 * 1024 * 1024;
            r.Resumable = true;
            r.HttpETag = S(etag);
            r.HttpLastModifiedUtc = DateTimeOffset{DateTime::FromUnixMilliseconds(1'600'000'000'000).Ticks, 60};
            r.Cookies = S("old=1");
            Segment s;
            s.Start = 0;
            s.End = r.TotalSize - 1;
            s.Done = 1024 * 1024;
            r.Segments = QList<Segment>{s};
        }
        item->Downloaded.store(1024 * 1024);
        QFile part(TemporaryStorage::PartPath(item->Record));
        EXPECT_TRUE(part.open(QIODevice::WriteOnly));
        part.write(QByteArray(1024 * 1024, 'x'));
        return item;
    }

    ProbeResult Probe(const char* etag, qint64 offsetMinutes = 0)
    {
        ProbeResult p;
        p.FinalUrl = S("https://new.example.org/f?sig=2");
        p.FileName = S("other.bin");
        p.ETag = S(etag);
        p.TotalSize = 4 * 1024 * 1024;
        p.Resumable = true;
        // The same instant written at another offset.
        const qint64 utc = DateTime::FromUnixMilliseconds(1'600'000'000'000).Ticks - 60 * TicksPerMinute;
        p.LastModified = DateTimeOffset{utc + offsetMinutes * TicksPerMinute, qint32(offsetMinutes)};
        return p;
    }

    LinkRequest Link(const char* cookies = "  ")
    {
        LinkRequest l;
        l.Url = S("https://new.example.org/f");
        l.Referrer = S(" https://page.example.org/ ");
        l.Cookies = S(cookies);
        return l;
    }
};

TEST_F(DownloadRefreshConcurrency, WeakTagWithTheSameModificationTimeKeepsThePartialData)
{
    const auto item = Stalled("W/\"a\"");
    const ProbeResult probe = Probe("W/\"a\"", 120);
    ASSERT_TRUE(Manager->CanKeepHttpPartial(item, &probe));
    Settings.MaxActive = 0;
    Manager->ApplyRefreshedHttpLink(item, Link(), probe, true);
    EXPECT_EQ(item->Record.Url, S("https://new.example.org/f?sig=2"));
    EXPECT_EQ(item->Record.Referrer, S("https://page.example.org/"));
    EXPECT_EQ(item->Record.Cookies, S("old=1"));  // blank cookies keep the old ones
    EXPECT_EQ(item->Record.Segments->at(0).Done, 1024 * 1024);
    EXPECT_EQ(item->Downloaded.load(), 1024 * 1024);
    EXPECT_EQ(item->Record.FileName, S("f.bin"));
    EXPECT_EQ(item->Status(), DownloadStatus::Queued);
    EXPECT_TRUE(QFileInfo::exists(TemporaryStorage::PartPath(item->Record)));
}

TEST_F(DownloadRefreshConcurrency, DifferentStrongTagsAreRefusedEvenWithTheSameTime)
{
    const auto item = Stalled("\"a\"");
    const ProbeResult probe = Probe("\"b\"");
    EXPECT_FALSE(Manager->CanKeepHttpPartial(item, &probe));
    try {
        Manager->ApplyRefreshedHttpLink(item, Link(), probe, true);
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.Message(), L::T(S("The new link could not be verified as the same resumable file.")));
    }
    EXPECT_EQ(item->Record.Url, S("https://old.example.org/f"));
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
}

TEST_F(DownloadRefreshConcurrency, StartingOverDropsThePartFileAndSplitsOnlyAKnownSize)
{
    const auto item = Stalled("\"a\"");
    ProbeResult probe = Probe("\"a\"");
    probe.TotalSize = -1;
    probe.Resumable = false;
    Settings.MaxActive = 0;
    const QString part = TemporaryStorage::PartPath(item->Record);
    Manager->ApplyRefreshedHttpLink(item, Link("new=2"), probe, false);
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_FALSE(item->Record.Resumable);
    EXPECT_FALSE(item->Record.Segments.has_value());
    EXPECT_EQ(item->Downloaded.load(), 0);
    EXPECT_EQ(item->Record.Cookies, S("new=2"));

    Manager->Pause(item);
    Manager->ApplyRefreshedHttpLink(item, Link(), Probe("\"a\""), false);
    ASSERT_TRUE(item->Record.Segments.has_value());
    EXPECT_EQ(item->Record.Segments->size(), 4);  // 8 connections, 1 MiB each at least
}

TEST_F(DownloadRefreshConcurrency, RunningOrCompletedDownloadsCannotRefresh)
{
    const auto item = Stalled("\"a\"");
    item->SetStatus(DownloadStatus::Completed);
    const QString message = L::T(S("This download cannot refresh its link right now."));
    try {
        Manager->ApplyRefreshedHttpLink(item, Link(), Probe("\"a\""), false);
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.Message(), message);
    }
    EXPECT_FALSE(Manager->CanKeepHttpPartial(item, nullptr));
}

} // namespace
} // namespace Tarnfetch::Testing
