#pragma once

#include <QIcon>

namespace Tarnfetch {

// The window icon from the nine embedded sizes; made once, shared by every window.
const QIcon& AppIcon();

} // namespace Tarnfetch
