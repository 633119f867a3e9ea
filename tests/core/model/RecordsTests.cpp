/*
 * Checks the small calculations and copy rules of the settings and record types: connection counts
 * by file size, effective speed limits, segment arithmetic, cloning and new feed ids.
 */
#include "core/model/AppSettings.h"
#include "core/model/Records.h"

#include <gtest/gtest.h>

using namespace Tarnfetch::Core;

TEST(SmartConnections, ChoosesCountBySize)
{
    // The rows sit on the edges of the size steps. One byte below 5 MiB gives 1 connection and 5
    // MiB gives 2, but exactly 10 GiB still gives 16 and only the next byte gives 24. Zero or
    // negative sizes give 8.
    const struct { qint64 size; qint32 connections; } cases[] = {
        {0, 8}, {-1, 8}, {-100, 8}, {5'242'879, 1}, {5'242'880, 2}, {10'485'760, 4},
        {104'857'600, 8}, {1'073'741'824, 16}, {10'737'418'240, 16}, {10'737'418'241, 24},
    };
    for (const auto& c : cases) EXPECT_EQ(AppSettings::GetSmartConnections(c.size), c.connections) << c.size;
}

TEST(EffectiveLimits, FollowTheAlternativeSwitch)
{
    AppSettings s;
    // A negative limit is reported as 0.
    s.SpeedLimitKBps = -5;
    EXPECT_EQ(s.EffectiveDownloadLimitKBps(), 0);
    s.SpeedLimitKBps = 100;
    s.UploadLimitKBps = 50;
    s.AltSpeedEnabled = true;
    s.AltDownloadLimitKBps = 0;
    s.AltUploadLimitKBps = 0;
    EXPECT_EQ(s.EffectiveDownloadLimitKBps(), 0);
    EXPECT_EQ(s.EffectiveUploadLimitKBps(), 0);
    s.AltSpeedEnabled = false;
    EXPECT_EQ(s.EffectiveDownloadLimitKBps(), 100);
    EXPECT_EQ(s.EffectiveUploadLimitKBps(), 50);
}

TEST(Segment, DerivedValuesAndClone)
{
    Segment s;
    // End is inclusive, so bytes 0 to 1048575 make 1048576 in total.
    s.End = 1048575;
    s.Done = 1048576;
    EXPECT_EQ(s.Remaining(), 0);
    EXPECT_EQ(s.Position(), 1048576);
    s.Done = 0;
    EXPECT_EQ(s.Remaining(), 1048576);
    s.Busy = true;
    s.Retries = 3;
    s.LastError = QStringLiteral("x");
    // A clone keeps the range but drops the run state: busy flag, retries and last error.
    const Segment c = s.Clone();
    EXPECT_FALSE(c.Busy);
    EXPECT_EQ(c.Retries, 0);
    EXPECT_FALSE(c.LastError.has_value());
    EXPECT_EQ(c.End, 1048575);
}

TEST(MediaStream, CloneIsDeep)
{
    MediaStream empty;
    const MediaStream e = empty.Clone();
    EXPECT_FALSE(e.Headers.has_value());
    EXPECT_FALSE(e.Segments.has_value());

    MediaStream m;
    Segment seg;
    seg.End = 9;
    m.Segments = QList<Segment>{seg};
    // Writing through the clone must not reach the original's segment list.
    MediaStream c = m.Clone();
    (*c.Segments)[0].Done = 5;
    EXPECT_EQ((*m.Segments)[0].Done, 0);
}

TEST(RssRecords, FreshIdentities)
{
    RssFeed a, b;
    ASSERT_TRUE(a.Id.has_value());
    EXPECT_EQ(a.Id->size(), 32);
    EXPECT_EQ(*a.Id, a.Id->toLower());
    EXPECT_NE(*a.Id, *b.Id);
    EXPECT_EQ(a.RefreshMinutes, 30);
    EXPECT_TRUE(a.Enabled);
}
