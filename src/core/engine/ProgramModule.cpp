#include "core/engine/ProgramModule.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace Tarnfetch::Core {

QString OpenProgramModule(const char* fileName)
{
    // Kept open: the module's objects live as long as the program's services do.
    const int flags = RTLD_NOW | RTLD_LOCAL;
    if (::dlopen(fileName, flags)) return {};
    const QString first = QString::fromLocal8Bit(::dlerror());
    // Installed beside the program rather than on its run path.
    const QString beside =
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + u'/' + QLatin1StringView(fileName);
    if (QFileInfo::exists(beside)) {
        if (::dlopen(QFile::encodeName(beside).constData(), flags)) return {};
        return QString::fromLocal8Bit(::dlerror());
    }
    return first;
}

} // namespace Tarnfetch::Core
