/*
 * Builds the Exec value of a desktop file in two layers, quoting the program as an argument and
 * then escaping the whole line as a key file's value.
 */
#include "platform/DesktopEntry.h"

namespace Tarnfetch::Platform {
namespace {

bool HasControl(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
    return false;
}

} // namespace

std::optional<QString> DesktopEntry::QuoteExecArgument(const QString& argument)
{
    if (HasControl(argument)) return std::nullopt;
    QString out = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
        else if (c == u'%') out += u'%';
        out += c;
    }
    return out + u'"';
}

std::optional<QString> DesktopEntry::EscapeValue(const QString& value)
{
    if (HasControl(value)) return std::nullopt;
    QString out = value;
    out.replace(u'\\', QStringLiteral("\\\\"));
    // Comes after the doubling, which would otherwise turn the new \s into \\s.
    if (out.startsWith(u' ')) out.replace(0, 1, QStringLiteral("\\s"));
    return out;
}

std::optional<QString> DesktopEntry::ExecValue(const QString& program, const QString& rest)
{
    const auto quoted = QuoteExecArgument(program);
    if (!quoted) return std::nullopt;
    // The backslashes added by quoting are escaped in turn: a$b is quoted as "a\$b" and stored as
    // "a\\$b". The rest is escaped but not quoted, so field codes keep their meaning.
    return EscapeValue(rest.isEmpty() ? *quoted : *quoted + u' ' + rest);
}

} // namespace Tarnfetch::Platform
