#include "core/model/JsonContext.h"

#include "core/model/HugePages.h"
#include "core/model/JsonContract.h"

namespace Tarnfetch::Core {
namespace {

template <typename T>
QByteArray SerializeRoot(const T& value)
{
    JsonWriter w(qsizetype(Json::Measure(value, 0)));
    Json::Write(w, value);
    return w.Take();
}

// Reads into a value of its own, so a failure leaves nothing half filled.
// A list may be given room beforehand (reading keeps it).
template <typename T>
std::optional<T> DeserializeRoot(QByteArrayView utf8, bool* replaced = nullptr, qsizetype room = 0)
{
    JsonReader r(utf8);
    r.BeginRoot();
    std::optional<T> value;
    if (!r.TryNull()) {
        value.emplace();
        if constexpr (requires { value->reserve(room); }) {
            if (room > 0) {
                value->reserve(room);
                HugePages::Advise(value->data(), std::size_t(value->capacity()) * sizeof(typename T::value_type));
            }
        }
        Json::Read(r, *value);
    }
    r.EndRoot();
    if (replaced) *replaced = r.Replaced();
    return value;
}

} // namespace

QByteArray JsonContext::Serialize(const AppSettings& value) { return SerializeRoot(value); }
QByteArray JsonContext::Serialize(const QList<DownloadRecord>& value) { return SerializeRoot(value); }

void JsonContext::Serialize(const QList<DownloadRecord>& value, const std::function<void(QByteArrayView)>& sink)
{
    // Pieces small enough to stay in the cache between being made and written.
    JsonWriter w(sink, 256 * 1024);
    Json::Write(w, value);
    w.Finish();
}
QByteArray JsonContext::Serialize(const QList<LinkRequest>& value) { return SerializeRoot(value); }
QByteArray JsonContext::Serialize(const WebUiStatusDto& value) { return SerializeRoot(value); }
QByteArray JsonContext::Serialize(const WebUiAddDto& value) { return SerializeRoot(value); }
QByteArray JsonContext::Serialize(const WebUiLoginDto& value) { return SerializeRoot(value); }

std::optional<AppSettings> JsonContext::DeserializeAppSettings(QByteArrayView utf8, bool* replaced)
{
    return DeserializeRoot<AppSettings>(utf8, replaced);
}

std::optional<QList<DownloadRecord>> JsonContext::DeserializeDownloadRecords(QByteArrayView utf8, bool* replaced)
{
    // Growing a long list moves every record it holds each time; a record as
    // written takes well over a kilobyte, and a smaller guess grows as before.
    return DeserializeRoot<QList<DownloadRecord>>(utf8, replaced, utf8.size() / 1024);
}

bool JsonContext::ReadDownloadRecords(QByteArrayView utf8, const std::function<DownloadRecord&()>& next, bool* replaced)
{
    JsonReader r(utf8);
    r.BeginRoot();
    bool list = false;
    if (!r.TryNull()) {
        list = true;
        r.BeginArray();
        const DownloadRecord* before = nullptr;
        for (bool first = true; r.NextElement(first); first = false) {
            // As a list read whole: a null element is dropped, and texts the
            // record before holds too are shared with it.
            if (r.TryNull()) continue;
            DownloadRecord& record = next();
            Json::ReadLike(r, record, before);
            before = &record;
        }
    }
    r.EndRoot();
    if (replaced) *replaced = r.Replaced();
    return list;
}

std::optional<QList<LinkRequest>> JsonContext::DeserializeLinkRequests(QByteArrayView utf8)
{
    return DeserializeRoot<QList<LinkRequest>>(utf8);
}

std::optional<WebUiStatusDto> JsonContext::DeserializeWebUiStatus(QByteArrayView utf8)
{
    return DeserializeRoot<WebUiStatusDto>(utf8);
}

std::optional<WebUiAddDto> JsonContext::DeserializeWebUiAdd(QByteArrayView utf8)
{
    return DeserializeRoot<WebUiAddDto>(utf8);
}

std::optional<WebUiLoginDto> JsonContext::DeserializeWebUiLogin(QByteArrayView utf8)
{
    return DeserializeRoot<WebUiLoginDto>(utf8);
}

} // namespace Tarnfetch::Core
