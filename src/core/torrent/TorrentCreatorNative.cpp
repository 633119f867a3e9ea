/*
 * Builds a .torrent file with libtorrent: it checks the options, collects the files, hashes their
 * pieces, then writes the encoded result through ReplaceFile. The generated bytes are parsed once
 * more to fill in the info-hashes and the user's file count. Failures and cancellation leave as
 * exceptions. The stop token is checked between the steps and at each finished piece, but no
 * longer once ReplaceFile has begun.
 */
#include "core/torrent/TorrentCreator.h"

#include "core/engine/storage/SystemError.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentMetaNative.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace Tarnfetch::Core {

namespace {

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

bool IsSymlink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The size is passed because a raw hash may contain zero bytes, which would end a C string early.
QString Hex(const char* data, int size) { return QString::fromLatin1(QByteArray(data, size).toHex()); }

// Writes bytes to a new file beside path and renames it over path.
void ReplaceFile(const QString& path, const std::vector<char>& bytes)
{
    const QString temp = path + QStringLiteral(".tmp-")
        + QString::number(QRandomGenerator::system()->generate64(), 16);
    const QByteArray native = Native(temp);
    // O_EXCL makes the open fail if the name is already taken, so neither an existing file nor a
    // link is written through. The process's umask narrows the 0666 mode.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) ThrowSystemError(path);
    // The error number comes in as an argument, read before close and unlink can overwrite errno.
    // The lambda always throws, so the code after a call to it does not run.
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(native.constData());
        throw SystemError(code, path);
    };
    size_t done = 0;
    // write may take fewer bytes than offered; done marks where the next call goes on. A signal
    // that interrupts it before any byte is written is no failure.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += size_t(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on an incomplete file, with the old one already gone.
    if (::fsync(fd) != 0) fail(errno);
    // A failed close does not go through the lambda above, which would close the same descriptor a
    // second time; by then its number may belong to another file.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(native.constData());
        throw SystemError(code, path);
    }
    if (::rename(native.constData(), Native(path).constData()) != 0) {
        const int code = errno;
        ::unlink(native.constData());
        throw SystemError(code, path);
    }
    // The new name must survive a crash too.
    const int dir = ::open(Native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file is already in place under its final name, so a folder that can't be
    // opened or synced does not fail the call.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

TorrentCreateResult CreateTorrentFile(const TorrentCreateOptions& options, std::stop_token token)
{
    const QString source = TorrentCreator::TrimSource(options.Source);
    const QFileInfo info(source);
    if (source.isEmpty() || !info.exists() || !(info.isFile() || info.isDir()))
        throw ArgumentError(L::T("Please choose a valid source file or folder."));
    if (options.Output.isEmpty()) throw ArgumentError(L::T("Please choose a valid source file or folder."));
    if (TorrentCreator::OutputInsideSource(source, options.Output))
        throw ArgumentError(L::T("The .torrent file cannot be saved over the source or inside it."));
    // A power of two shares no bit with the number below it: 32768 & 32767 is 0, while 24576 &
    // 24575 is 16384 and is refused. 0 passes, as the engine then chooses.
    if (options.PieceSize != 0 && (options.PieceSize < 16384 || (options.PieceSize & (options.PieceSize - 1)) != 0))
        throw ArgumentError(L::F("Invalid piece size: {0}", options.PieceSize));

    // Made absolute so that keep can recognize the source itself by comparing paths.
    const std::string root = Native(info.absoluteFilePath()).toStdString();
    lt::file_storage fs;
    // Hidden names and links stay out: links can loop, or bring in data from elsewhere.
    auto keep = [&](const std::string& p) {
        // The source is exempt from the rules below: a hidden or linked file or folder that was
        // chosen explicitly is still taken.
        if (p == root) return true;
        const auto slash = p.find_last_of('/');
        const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (!name.empty() && name[0] == '.') return false;
        return !IsSymlink(p);
    };
    lt::add_files(fs, root, keep, {});
    if (fs.num_files() == 0 || fs.total_size() == 0)
        throw ArgumentError(L::T("The source holds no data to share."));
    if (token.stop_requested()) throw OperationCanceled();
    // The creator adds pad files to the storage; this is the data alone.
    const qint64 dataBytes = fs.total_size();

    // The creator holds a reference to fs and changes it, so fs must outlive it, and the data size
    // has to be read before this line.
    lt::create_torrent t(fs, options.PieceSize);
    t.set_priv(options.Private);
    const QByteArray comment = options.Comment.trimmed().toUtf8();
    if (!comment.isEmpty()) t.set_comment(comment.constData());
    int tier = 0;
    for (const QString& tracker : options.Trackers) t.add_tracker(tracker.toStdString(), tier++);
    t.set_creator("Tarnfetch");

    // Read again after the creator has run, so the total includes any padding and matches the
    // pieces that are counted below.
    const qint64 total = fs.total_size();
    // Asked of the creator, not taken from the options, where it may be 0.
    const qint64 pieceLength = t.piece_length();
    lt::settings_pack settings;
    settings.set_int(lt::settings_pack::hashing_threads,
                     options.Threads > 0 ? options.Threads : TorrentCreator::HashingThreads(info.absoluteFilePath()));
    qint64 hashed = 0;
    auto last = std::chrono::steady_clock::time_point{};
    lt::error_code ec;
    // Pieces finish out of order; their count times the piece length is the progress.
    lt::set_piece_hashes(
        t, Native(info.absolutePath()).toStdString(), settings,
        [&](lt::piece_index_t) {
            // Throwing out of the callback is what stops the hashing early; a large source would
            // otherwise be read to its end.
            if (token.stop_requested()) throw OperationCanceled();
            ++hashed;
            if (!options.Progress) return;
            // The last piece is usually shorter. With 40000 bytes and pieces of 16384, the third
            // piece would count as 49152 and is capped to 40000.
            const qint64 done = std::min(total, hashed * pieceLength);
            const auto now = std::chrono::steady_clock::now();
            // The first test lets the final report through even when less than 100 ms have passed
            // since the one before.
            if (done == total || now - last >= std::chrono::milliseconds(100)) {
                last = now;
                options.Progress(done, total);
            }
        },
        ec);
    // Tested before the error code, so a stopped run is reported as canceled even if the engine
    // also returned an error.
    if (token.stop_requested()) throw OperationCanceled();
    if (ec) throw IoError(QString::fromStdString(ec.message()), ec.value());

    const std::vector<char> bytes = t.generate_buf();
    if (token.stop_requested()) throw OperationCanceled();
    // The last check for a stop is behind us: from here on the replacement runs to its end or
    // throws.
    ReplaceFile(options.Output, bytes);

    lt::error_code parseError;
    const lt::torrent_info made(bytes, parseError, lt::from_span);
    TorrentCreateResult result;
    result.Name = QString::fromStdString(fs.name());
    result.TotalSize = dataBytes;
    result.PieceLength = int(pieceLength);
    result.FileCount = fs.num_files();
    // The file is already written, so a parse error does not throw: the hashes stay empty and
    // FileCount keeps the storage's count.
    if (!parseError) {
        const lt::info_hash_t hashes = made.info_hashes();
        result.InfoHashV1 = Hex(hashes.v1.data(), int(hashes.v1.size()));
        result.InfoHashV2 = Hex(hashes.v2.data(), int(hashes.v2.size()));
        // Pad files are the engine's own; they are not the user's files.
        result.FileCount = int(MetaOf(made).UserFiles().size());
    }
    return result;
}

} // namespace Tarnfetch::Core
