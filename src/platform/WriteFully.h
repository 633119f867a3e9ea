#pragma once

#include <cstddef>

namespace Tarnfetch::Platform {

// Writes all of data at the descriptor's position, going on after short
// writes and signals. 0, or the errno value of the failure (EIO where the
// kernel took nothing without saying why).
int WriteFully(int fd, const char* data, std::size_t size);

} // namespace Tarnfetch::Platform
