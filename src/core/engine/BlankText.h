#pragma once

// Blank-text tests the download manager's operations share.

#include "core/model/Records.h"

namespace Tarnfetch::Core {

// Null, empty or only white space.
inline bool IsBlank(const Text& text) { return !text || text->trimmed().isEmpty(); }
inline bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

// The text trimmed, or null when it is blank.
inline Text TrimmedOrNull(const Text& text)
{
    if (IsBlank(text)) return std::nullopt;
    return text->trimmed();
}

} // namespace Tarnfetch::Core
