/*
 * Builds the shared application icon on first use and returns the same object on later calls.
 */
#include "ui/common/AppIcon.h"

namespace Tarnfetch {

const QIcon& AppIcon()
{
    static const QIcon icon = [] {
        QIcon i;
        for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256})
            i.addFile(QStringLiteral(":/app-%1.png").arg(size), QSize(size, size));
        return i;
    }();
    return icon;
}

} // namespace Tarnfetch
