#pragma once

#include "core/model/OrderedMap.h"

#include <QString>

namespace Tarnfetch::Core {

// What to ask a server for: the link and what goes with it. Empty texts send
// nothing (an empty user agent sends the program's default).
struct WebRequest {
    QString Url;
    QString Referrer;
    QString Cookies;
    QString UserAgent;
    // Extra request headers, in sending order.
    OrderedMap<QString> Headers;
};

} // namespace Tarnfetch::Core
