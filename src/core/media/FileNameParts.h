#pragma once

// The parts of a file name or path the media code takes apart: the name
// after the last "/", and the extension from a last "." that is not the
// first character.

#include <QString>

namespace Tarnfetch::Core::FileNameParts {

inline QString FilePart(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

inline QString ExtensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.mid(dot) : QString();
}

inline QString WithoutExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

} // namespace Tarnfetch::Core::FileNameParts
