#pragma once

// One instance per user: an flock on a file in a private runtime folder. The
// kernel frees the lock when its holder ends, however it ends.

#include <QString>

namespace Tarnfetch::Platform {

// $XDG_RUNTIME_DIR, else a 0700 folder of ours under /tmp. Unsafe is set
// when the folder exists but is not ours, not a folder or open to others.
struct RuntimeFolder {
    QString Path;
    bool Unsafe = false;
};
RuntimeFolder FindRuntimeFolder();

// True when path is a real folder (not a link) or file owned by this user
// with no access for group or others.
bool IsPrivateToUser(const QString& path);

class InstanceLock {
public:
    enum class Result { Acquired, Busy, Refused };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Refused: the file cannot be opened or is not a private file of ours.
    Result TryAcquire(const QString& lockPath);
    bool Held() const { return m_fd >= 0; }
    void Release();

private:
    int m_fd = -1;
};

} // namespace Tarnfetch::Platform
