#pragma once

// Self-update: the manifest check, the verified package download, the
// install over the program folder with a backup of every replaced file, and
// the hand-over to the new program. The two steps every start runs (waiting
// for the previous process, removing old backups) live here too.
//
// Check and Download are blocking bodies for a worker thread; the *Async
// forms run them off the UI thread for the window. Install is blocking too
// and runs on a worker thread.

#include "core/engine/http/HttpClient.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <chrono>
#include <compare>
#include <functional>
#include <optional>
#include <stop_token>

namespace Tarnfetch {

// A four-part version: major, minor, build, revision.
struct UpdateVersion {
    std::array<qint32, 4> Parts{};

    auto operator<=>(const UpdateVersion&) const = default;
    // "1.2.0.0".
    QString ToString() const;
    // Two to four dot-separated non-negative integers; missing parts are 0.
    static std::optional<UpdateVersion> Parse(const QString& text);
};

// A newer version found by a check.
struct UpdateInfo {
    UpdateVersion Version;
    // An absolute https link.
    QString Url;
    // 64 lower-case hexadecimal digits.
    QString Sha256;
    // Bytes; 0 when the manifest gives none.
    qint64 Size = 0;
};

// Where updates come from: the manifest's https address and a PEM file of
// authorities trusted for it besides the system's (may be empty).
struct UpdateSource {
    QString ManifestUrl;
    QString CaFile;
};

class Updater {
public:
    static constexpr const char* Rid = "linux-x64";
    static constexpr qint64 MaxManifestBytes = 64 * 1024;
    static constexpr qint64 MaxPackageBytes = qint64(512) * 1024 * 1024;
    static constexpr int MaxEntries = 10'000;
    static constexpr qint64 MaxExtractedBytes = qint64(2) * 1024 * 1024 * 1024;
    static constexpr std::chrono::milliseconds CheckBound{20'000};

    static const UpdateVersion& CurrentVersion();

    // Set in-process (tests), else TARNFETCH_UPDATE_URL and TARNFETCH_UPDATE_CA,
    // else the build's address.
    static UpdateSource Source();
    static void SetSource(std::optional<UpdateSource> source);

    // The manifest's offer, when it is newer than the running version and
    // has a package for this runtime. Throws on network errors, failure
    // statuses, the bound and a bad manifest.
    static std::optional<UpdateInfo> Check(const Core::HttpClient& client, std::stop_token token,
                                           std::chrono::milliseconds bound = CheckBound);
    // Reads a manifest's text against a running version.
    static std::optional<UpdateInfo> ParseManifest(const QByteArray& json, const UpdateVersion& current);

    // Progress gets a fraction from 0 to 1, on the downloading thread.
    using Progress = std::function<void(double)>;
    // Downloads and verifies the package; returns its path.
    static QString Download(const Core::HttpClient& client, const UpdateInfo& info, const Progress& progress,
                            std::stop_token token);
    // "update" in the private temporary root.
    static QString WorkFolder();
    static QString PackagePath(const UpdateInfo& info);

    static QCoro::Task<std::optional<UpdateInfo>> CheckAsync(Core::HttpClient client, std::stop_token token = {});
    static QCoro::Task<QString> DownloadAsync(Core::HttpClient client, UpdateInfo info, Progress progress,
                                              std::stop_token token = {});

    // Installs the package into the program folder, or restores every file
    // it replaced and throws. The package and its staging folder are removed
    // either way. Interrupted, it leaves a journal from which the next start
    // restores the old program (RecoverInterruptedInstall).
    static void Install(const QString& packagePath);
    // The points of an install a test may fail or end it at: around each
    // file's copy to its temporary name, after its backup and after its
    // rename over the old file, and once the install counts as done.
    enum class InstallStep { BeforeCopy, DuringCopy, AfterCopy, AfterBackup, AfterReplace, Installed };
    // Called at each point with the file's path beneath the program folder
    // (empty for Installed); tests and test helpers only.
    static void SetInstallStepHookForTesting(std::function<void(InstallStep, const QString&)> hook);
    // First thing at every start: an install that did not finish is rolled
    // back, so that the old program starts whole; a running install is
    // waited for up to bound. When the roll-back put back the very file this
    // process runs, the process becomes that file (exec) with arguments argv.
    // Call it before Executable::UseLauncher.
    static void RecoverInterruptedInstall(char** argv, std::chrono::milliseconds bound = std::chrono::seconds(30));
    // The folder of the executable path captured at start.
    static QString ProgramFolder();
    // Starts the installed program with "--updated" and our process id, in a
    // session of its own. Throws when it cannot start.
    static void StartUpdatedApp();

    // Every character is 0-9, a-f or A-F (the empty text too).
    static bool IsHex(const QString& text);

    // "--updated PID": waits up to the time-out for that process to end;
    // then kills it, but only when it is ours and runs this program (or its
    // ".zev-old" backup). A text that is no process id does nothing.
    static void WaitForPreviousProcess(const QString& processId,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Starts removing "*.zev-old" files under the program's folder in the
    // background and returns at once. The first instance calls it: the new
    // program has started, so a finished install's backups may go.
    static void CleanupOldFiles();
    // The removal itself: regular files of ours only, no symbolic link
    // followed, no folder entered that is not ours. Nothing is removed while
    // the folder holds an install that did not finish.
    static void CleanupOldFilesIn(const QString& folder);

    // True for the program's path, or its backup: the path, ".", eight
    // hexadecimal digits and ".zev-old".
    static bool IsProgramOrBackup(const QString& candidate, const QString& program);
};

} // namespace Tarnfetch
