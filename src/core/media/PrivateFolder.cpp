/*
 * Creates the folder first and inspects it afterwards, so a new folder and an existing one pass
 * the same checks.
 */
#include "core/media/PrivateFolder.h"

#include "core/engine/storage/SystemError.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Core {

void PrivateFolder::Ensure(const QString& path)
{
    // Parents get the default mode; if this fails, mkdir below reports it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    // EEXIST also covers a file or link of that name, which the checks below reject.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) ThrowSystemError(path);
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails S_ISDIR.
    if (::lstat(name.constData(), &st) != 0) ThrowSystemError(path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw PathIoError(L::F("The folder {0} is not a private folder of this user.", path), EPERM, path);
    // Mode 0755 leaves 0055 here and is reset to 0700; 0700 leaves 0 and skips chmod.
    if ((st.st_mode & 0077) != 0 && ::chmod(name.constData(), 0700) != 0) ThrowSystemError(path);
}

} // namespace Tarnfetch::Core
