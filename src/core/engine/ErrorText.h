#pragma once

#include <QString>
#include <exception>

namespace Tarnfetch::Core {

// The one-line user text of any failure (the download manager's ErrorText).
QString ErrorText(const std::exception& error);
QString ErrorText(const std::exception_ptr& error);

} // namespace Tarnfetch::Core
