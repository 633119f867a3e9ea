#pragma once

#include <QString>
#include <exception>

namespace Tarnfetch::Core {

// The one-line user text of any failure (the download manager's ErrorText).
QString ErrorText(const std::exception& error);
QString ErrorText(const std::exception_ptr& error);

// The failure error holds, as an E; null when it holds none or another type.
// The object lives as long as an exception_ptr refers to it.
template <typename E>
const E* HeldError(const std::exception_ptr& error)
{
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return &e;
    } catch (...) {
        // Not an E.
        return nullptr;
    }
}

// The failure's own message, without ErrorText's rewording; empty for none.
QString MessageOf(const std::exception_ptr& error);

} // namespace Tarnfetch::Core
