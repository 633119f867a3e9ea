#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <mutex>

namespace Tarnfetch::Core {

// The part file of a transfer: one descriptor (O_CLOEXEC) that every
// connection writes through at its own offsets. Failures are IoError with the
// system's code, so the user sees "The disk is full." and the like.
class RangeFile {
public:
    // Opens the existing file for reading and writing; only when it does not
    // exist, creates it with reserve bytes of disk space set aside without
    // changing its length (nothing is written). Random-access hint.
    static RangeFile OpenOrCreate(const QString& path, qint64 reserve);
    // Creates the file anew (an existing one is truncated) for sequential
    // writing, with reserve bytes set aside when reserve > 0.
    static RangeFile CreateTruncated(const QString& path, qint64 reserve);

    RangeFile(RangeFile&& other) noexcept
        : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_writeLock(std::move(other.m_writeLock))
    {
        other.m_fd = -1;
    }
    RangeFile& operator=(RangeFile&& other) noexcept;
    RangeFile(const RangeFile&) = delete;
    RangeFile& operator=(const RangeFile&) = delete;
    ~RangeFile();

    qint64 Length() const;
    void SetLength(qint64 length);
    // Writes all n bytes at offset; safe from several threads at disjoint
    // offsets. Writes take turns here: the kernel serialises writes to one
    // file anyway, and waiting asleep costs less CPU than its spinning.
    void WriteAt(qint64 offset, const char* data, qint64 n) const;
    // Appends at the current position (sequential files).
    void Append(const char* data, qint64 n) const;
    // Flushes the data through to the disk.
    void Flush() const;
    void Close();

private:
    RangeFile(int fd, QString path) : m_fd(fd), m_path(std::move(path)), m_writeLock(std::make_unique<std::mutex>()) {}
    [[noreturn]] void Fail(const char* what, int code) const;
    int m_fd = -1;
    QString m_path;
    std::unique_ptr<std::mutex> m_writeLock;
};

} // namespace Tarnfetch::Core
