#pragma once

// The one JSON contract for every persisted file and wire body: fixed
// property lists, indented CR LF text, nulls written, enumerations by name,
// strict reading (depth 64, typed numbers, later duplicates win).

#include "core/model/AppSettings.h"
#include "core/model/Records.h"

#include <QByteArray>
#include <functional>
#include <optional>

namespace Tarnfetch::Core {

class JsonContext {
public:
    // Writing: the UTF-8 bytes of the indented text. Throws JsonError (a
    // non-finite double). A lone surrogate in a text is written as U+FFFD.
    static QByteArray Serialize(const AppSettings& value);
    static QByteArray Serialize(const QList<DownloadRecord>& value);
    // The same text, handed to sink in pieces as it is made: a long list
    // goes to its file without ever being whole in memory.
    static void Serialize(const QList<DownloadRecord>& value, const std::function<void(QByteArrayView)>& sink);
    static QByteArray Serialize(const QList<LinkRequest>& value);
    static QByteArray Serialize(const WebUiStatusDto& value);
    static QByteArray Serialize(const WebUiAddDto& value);
    static QByteArray Serialize(const WebUiLoginDto& value);

    // Reading: nothing when the text is the literal null. Throws JsonError,
    // and then no part of the value is kept. One odd value does not cost
    // the whole text: a lone surrogate escape or malformed UTF-8 in a string
    // becomes U+FFFD, a null element of a list of records is dropped, and an
    // enumeration number that names no member is kept as that number.
    // replaced, when given, learns whether any such U+FFFD stands in for
    // what the text held, so a loader can keep the original bytes.
    static std::optional<AppSettings> DeserializeAppSettings(QByteArrayView utf8, bool* replaced = nullptr);
    static std::optional<QList<DownloadRecord>> DeserializeDownloadRecords(QByteArrayView utf8, bool* replaced = nullptr);
    // The same, each record read straight into the place next gives for it
    // (a fresh record that stays where it is until the next call), so a long
    // list is never held whole besides where its records go. False when the
    // text is the literal null. Throws JsonError; what was read into the
    // places given is then not to be used.
    static bool ReadDownloadRecords(QByteArrayView utf8, const std::function<DownloadRecord&()>& next,
                                    bool* replaced = nullptr);
    // The same, a long list read in up to `parts` stretches side by side,
    // each but the first on a thread of its own: next(part) gives the places
    // of that stretch's records, and is called on its thread. The list holds
    // stretch 0's records, then stretch 1's, and so on. The text is cut
    // where the list's writer separates two records; should a cut turn out
    // to fall elsewhere (a list written otherwise), the stretch before it
    // reads on to the end, and the places of the stretches after it hold
    // nothing of the list. counted learns how many stretches count.
    static bool ReadDownloadRecords(QByteArrayView utf8, int parts, const std::function<DownloadRecord&(int part)>& next,
                                    int* counted, bool* replaced = nullptr);
    static std::optional<QList<LinkRequest>> DeserializeLinkRequests(QByteArrayView utf8);
    static std::optional<WebUiStatusDto> DeserializeWebUiStatus(QByteArrayView utf8);
    static std::optional<WebUiAddDto> DeserializeWebUiAdd(QByteArrayView utf8);
    static std::optional<WebUiLoginDto> DeserializeWebUiLogin(QByteArrayView utf8);
};

} // namespace Tarnfetch::Core
