#pragma once

#include <QString>

namespace Tarnfetch::Core {

// A folder only this user may enter (the tools and cookies folders): made
// 0700 when missing; an existing one must be a real folder owned by us, and
// loses any access of others.
class PrivateFolder {
public:
    // Throws IoError when the folder cannot be made or is not ours.
    static void Ensure(const QString& path);
};

} // namespace Tarnfetch::Core
