#pragma once

#include <QString>

namespace Tarnfetch::Core {

// Short texts for sizes, speeds and remaining times.
class Format {
public:
    static QString Size(qint64 bytes);
    static QString Speed(double bytesPerSecond);
    static QString Eta(qint64 remaining, double bytesPerSecond);
};

} // namespace Tarnfetch::Core
