#pragma once

// Writes ZIP archives with libarchive for tests, entries exactly as given:
// also the kinds a safe reader must refuse (links, "..", absolute paths).

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace Tarnfetch::Testing {

struct ZipEntry {
    enum class Kind { File, Folder, Symlink, Hardlink };
    ZipEntry(QString path, QByteArray data = {}, int mode = 0644, Kind type = Kind::File, QString target = {})
        : Path(std::move(path)), Data(std::move(data)), Mode(mode), Type(type), Target(std::move(target))
    {
    }
    QString Path;
    QByteArray Data;
    int Mode = 0644;
    Kind Type = Kind::File;
    // The target of a link.
    QString Target;
};

// Throws std::runtime_error when libarchive refuses.
void WriteZip(const QString& path, const QList<ZipEntry>& entries);
QByteArray ZipBytes(const QList<ZipEntry>& entries);

} // namespace Tarnfetch::Testing
