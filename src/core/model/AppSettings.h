#pragma once

// The contents of "settings.json". Field order is the JSON order.

#include "core/model/Records.h"

#include <QUuid>

namespace Tarnfetch::Core {

// 32 lower-case hexadecimal digits of a new random GUID.
inline QString NewId() { return QUuid::createUuid().toString(QUuid::Id128); }

// The recognised file extensions when the user has set none.
// Hashed before every web interface password; stored hashes depend on it.
inline constexpr const char* DefaultPasswordPrefix = "QOR_PANEK_T4:";

inline constexpr const char* DefaultRecognizedExtensions =
    "zip rar 7z tar gz bz2 xz tgz tbz2 z 7zip cab exe msi msix msp apk xapk appx appxbundle dmg pkg deb "
    "rpm bin iso img vhd vhdx vmdk esd wim msu crx xpi mp4 mkv avi mov wmv flv webm m4v ts m2ts 3gp mpg "
    "mpeg vob mp3 flac wav aac m4a ogg wma opus aiff alac ape mid midi pdf epub mobi azw3 djvu doc docx "
    "xls xlsx ppt pptx rtf torrent m3u8 m3u mpd";

struct DownloadCategory {
    Text Name;
    Text SaveFolder;
};

struct RssFeed {
    Text Id = NewId();
    Text Name;
    Text Url;
    qint32 RefreshMinutes = 30;
    bool Enabled = true;
    DateTime LastCheckedUtc;
};

struct RssRule {
    Text Id = NewId();
    Text Name;
    bool Enabled = true;
    Text FeedUrl;
    Text MustContain;
    Text MustNotContain;
    bool UseRegex = false;
    Text Category;
    Text SaveFolder;
};

struct AppSettings {
    Text DownloadFolder;
    bool DirectWrite = true;
    Text TemporaryFolder;
    bool SmartConnections = true;
    qint32 Connections = 8;
    qint32 MaxActive = 3;
    qint32 SpeedLimitKBps = 0;
    qint32 UploadLimitKBps = 0;
    bool AltSpeedEnabled = false;
    qint32 AltDownloadLimitKBps = 512;
    qint32 AltUploadLimitKBps = 128;
    bool AltSpeedScheduleEnabled = false;
    qint32 AltSpeedStartHour = 8;
    qint32 AltSpeedEndHour = 22;
    qint32 TorrentListenPort = 0;
    Text TorrentEncryptionMode = QStringLiteral("prefer");
    Text TorrentBindInterface;
    bool IpFilterEnabled = false;
    Text IpFilterPath;
    std::optional<QList<DownloadCategory>> Categories = QList<DownloadCategory>{};
    std::optional<QList<RssFeed>> RssFeeds = QList<RssFeed>{};
    std::optional<QList<RssRule>> RssRules = QList<RssRule>{};
    TextList RssSeenLinks = QList<QString>{};
    bool WebUiEnabled = false;
    qint32 WebUiPort = 8080;
    bool WebUiAllowLan = false;
    Text WebUiUsername = QStringLiteral("admin");
    Text WebUiPasswordHash;
    // Hashed with the password; missing or blank reads as DefaultPasswordPrefix.
    Text WebUiPasswordPrefix = QString::fromLatin1(DefaultPasswordPrefix);
    bool MonitorClipboard = true;
    Text RecognizedExtensions = QString::fromLatin1(DefaultRecognizedExtensions);
    bool AutoResume = true;
    bool CloseToTray = true;
    bool SeedAfterComplete = false;
    double SeedRatioLimit = 1.0;
    qint32 SeedTimeLimitHours = 48;
    bool AutoResumeSeeding = true;
    Text ExtraTrackers;
    Text ExtraTrackersUrl;
    Text CachedUrlTrackers;
    DateTime TrackersLastFetchedUtc;
    bool CompactListView = false;
    bool AllowCustomFileName = false;
    Text Theme = QStringLiteral("system");
    Text Language;
    Text MediaQuality = QStringLiteral("1080");
    bool UseYtDlp = true;
    Text CookiesFromBrowser;
    bool MediaToolsAccepted = true;
    DateTime YtDlpCheckedUtc;
    DateTime ToolsLastUpdatedUtc;

    // The limits in force now, in KB/s; 0 means unlimited. Never persisted.
    qint32 EffectiveDownloadLimitKBps() const
    {
        const qint32 v = AltSpeedEnabled ? AltDownloadLimitKBps : SpeedLimitKBps;
        return v > 0 ? v : 0;
    }
    qint32 EffectiveUploadLimitKBps() const
    {
        const qint32 v = AltSpeedEnabled ? AltUploadLimitKBps : UploadLimitKBps;
        return v > 0 ? v : 0;
    }

    // The connection count for a file of the given size; 8 when the size is unknown.
    static qint32 GetSmartConnections(qint64 size)
    {
        constexpr qint64 MiB = 1'048'576;
        constexpr qint64 GiB = 1'073'741'824;
        if (size <= 0) return 8;
        if (size < 5 * MiB) return 1;
        if (size < 10 * MiB) return 2;
        if (size < 100 * MiB) return 4;
        if (size < GiB) return 8;
        if (size <= 10 * GiB) return 16;
        return 24;
    }
};

} // namespace Tarnfetch::Core
