/*
 * Builds ZIP archives for tests through libarchive, as a file at a given path or as bytes in
 * memory. WriteZip turns the list into archive entries in list order, with the header written
 * before the data. ZipBytes runs WriteZip on a file in a temporary folder and reads that file
 * back. A failure to open the archive or to write a header ends in std::runtime_error.
 */
#include "support/ZipMaker.h"

#include <QFile>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace Tarnfetch::Testing {

void WriteZip(const QString& path, const QList<ZipEntry>& entries)
{
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const ZipEntry& z : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, z.Path.toUtf8().constData());
        switch (z.Type) {
        case ZipEntry::Kind::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, z.Data.size());
            break;
        case ZipEntry::Kind::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
        case ZipEntry::Kind::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, z.Target.toUtf8().constData());
            break;
        // A hard link is stored as a regular file entry that has a link target but no size or data
        // of its own.
        case ZipEntry::Kind::Hardlink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, z.Target.toUtf8().constData());
            break;
        }
        archive_entry_set_perm(e, mode_t(z.Mode));
        // libarchive's codes get worse as they fall, so ARCHIVE_WARN itself passes and only failed
        // or fatal results throw.
        if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
        if (z.Type == ZipEntry::Kind::File && !z.Data.isEmpty())
            archive_write_data(a, z.Data.constData(), size_t(z.Data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

QByteArray ZipBytes(const QList<ZipEntry>& entries)
{
    // The folder and the archive in it go when dir leaves scope; the bytes have been read by then.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/p.zip");
    WriteZip(path, entries);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("zip");
    return f.readAll();
}

} // namespace Tarnfetch::Testing
