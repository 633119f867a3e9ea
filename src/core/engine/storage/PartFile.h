#pragma once

#include <QString>
#include <QtGlobal>
#include <fcntl.h>

namespace Tarnfetch::Core {

// The open part file of a transfer: one descriptor that many connection
// threads write through at their own offsets. Every operation throws
// IoError (with errno) on failure; a file too large for the folder's file
// system fails with a clear message.
class PartFile {
public:
    enum class Mode {
        OpenOrCreate,  // keep an existing file; create it when missing
        Truncate,      // create it anew, cutting an existing file to length 0
    };
    enum class Access { Random, Sequential };

    PartFile() = default;
    // Opens path for reading and writing without following a symbolic link
    // at its last component; a new file gets mode 0666 less the umask.
    PartFile(const QString& path, Mode mode, Access access = Access::Random);
    ~PartFile();
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // True when this open made the file (always for Mode::Truncate).
    bool Created() const { return m_created; }
    const QString& Path() const { return m_path; }
    int Descriptor() const { return m_fd; }

    // Reserves disk space for bytes without changing the length and without
    // writing anything. Where the file system cannot do that, nothing is
    // reserved and nothing fails. A reservation that fails gives back the
    // blocks it got past the file's length. allocate is the system call,
    // replaceable to play a file system that runs out of space midway.
    using Allocate = int (*)(int fd, int mode, off_t offset, off_t length);
    void Reserve(qint64 bytes, Allocate allocate = &::fallocate) const;
    // Writes all of data at offset. Safe from many threads at once.
    void WriteAt(qint64 offset, const char* data, qint64 size) const;
    // Flushes the data through to the disk.
    void Flush() const;
    // Sets the length, cutting or extending (extended bytes read as zeros).
    void Truncate(qint64 length) const;
    qint64 Size() const;
    // Closes the descriptor, reporting a late write failure. The destructor
    // closes too, silently.
    void Close();

private:
    QString m_path;
    int m_fd = -1;
    bool m_created = false;
};

} // namespace Tarnfetch::Core
