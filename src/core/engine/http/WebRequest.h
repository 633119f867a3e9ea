#pragma once

#include "core/model/OrderedMap.h"

#include <QString>

#include <utility>

namespace Tarnfetch::Core {

// What to ask a server for: the link and what goes with it. Empty texts send
// nothing (an empty user agent sends the program's default).
struct WebRequest {
    WebRequest() = default;
    WebRequest(QString url, QString referrer = {}, QString cookies = {}, QString userAgent = {},
               OrderedMap<QString> headers = {})
        : Url(std::move(url)), Referrer(std::move(referrer)), Cookies(std::move(cookies)),
          UserAgent(std::move(userAgent)), Headers(std::move(headers))
    {
    }

    QString Url;
    QString Referrer;
    QString Cookies;
    QString UserAgent;
    // Extra request headers, in sending order.
    OrderedMap<QString> Headers;
    // The connections a download runs at once: under a speed limit they
    // share one window of reads (HttpRequest::Connections).
    int Connections = 1;
};

} // namespace Tarnfetch::Core
