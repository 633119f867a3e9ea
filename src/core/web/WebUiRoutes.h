#pragma once

// The web interface's routes: one request in, one reply out. Runs on a
// connection thread; every read or change of the download list is a bounded
// call onto the UI thread that gives up when the server stops.

#include "core/model/Records.h"
#include "core/web/WebUiAccess.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

namespace Tarnfetch::Core {

class DownloadManager;

struct WebUiRequest {
    // Upper-cased from the raw request line.
    QByteArray Method;
    // The raw target's path, percent-escapes kept, without the query.
    QByteArray Path;
    QByteArray Host;
    QByteArray Origin;
    QByteArray Referer;
    QByteArray Cookie;
    QByteArray ContentType;
    QByteArray Body;
    // The peer's IP address.
    QString RemoteAddress;
};

struct WebUiReply {
    int Status = 200;
    QByteArray ContentType = "application/json";
    QByteArray Body;
    QList<std::pair<QByteArray, QByteArray>> Headers;
};

// What the routes of one listener share.
struct WebUiContext {
    DownloadManager* Manager = nullptr;
    std::shared_ptr<WebUiAccess> Access;
    // Stopped when the listener stops: waits for the UI thread end, and
    // steps posted there no longer touch the manager.
    std::stop_token Alive;
    std::chrono::milliseconds UiBound{10'000};
};

WebUiReply HandleWebUiRequest(const WebUiRequest& request, const WebUiContext& context);

// Whether a request's Cookie header names a live session.
bool WebUiSignedIn(const QByteArray& cookie, const WebUiContext& context);

// The status body; UI thread.
WebUiStatusDto BuildWebUiStatus(const DownloadManager& manager);

// The one page; its texts are English.
const QByteArray& WebUiPage();

} // namespace Tarnfetch::Core
