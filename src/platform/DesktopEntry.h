#pragma once

// Desktop Entry values: the quoting of an Exec argument and the escaping of
// a key file's value.

#include <QString>
#include <optional>

namespace Tarnfetch::Platform {

class DesktopEntry {
public:
    // The argument in double quotes with '"', '`', '$' and '\' escaped and
    // '%' doubled; nothing when it holds a control character.
    static std::optional<QString> QuoteExecArgument(const QString& argument);
    // A value as a key file stores it: '\' doubled; nothing when it holds a
    // control character.
    static std::optional<QString> EscapeValue(const QString& value);
    // The Exec value for a program followed by raw arguments or field codes
    // (such as "%u"); nothing when the program cannot be written.
    static std::optional<QString> ExecValue(const QString& program, const QString& rest);
};

} // namespace Tarnfetch::Platform
