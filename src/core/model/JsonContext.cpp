#include "core/model/JsonContext.h"

#include "core/model/HugePages.h"
#include "core/model/JsonContract.h"

#include <algorithm>
#include <future>
#include <string_view>
#include <vector>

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
    int counted = 0;
    return ReadDownloadRecords(utf8, 1, [&](int) -> DownloadRecord& { return next(); }, &counted, replaced);
}

namespace {

// What the list's writer puts between two records; a raw line break never
// stands inside a string, and deeper values are indented further.
constexpr std::string_view RecordSeparator = ",\r\n  {";

// One stretch of a list: read from `at` until an element ends at `stop`
// (where the next stretch was cut) or, when none does, to the list's end.
struct Stretch {
    qsizetype At = 0;
    qsizetype Stop = -1;
    bool Landed = false;
    bool Replaced = false;
};

// Reads the elements of a stretch; r stands before its first one.
void ReadStretch(JsonReader& r, Stretch& s, const std::function<DownloadRecord&()>& next)
{
    const DownloadRecord* before = nullptr;
    for (bool first = true; r.NextElement(first); first = false) {
        // As a list read whole: a null element is dropped, and texts the
        // record before holds too are shared with it.
        if (!r.TryNull()) {
            DownloadRecord& record = next();
            Json::ReadLike(r, record, before);
            before = &record;
        }
        if (r.Offset() == s.Stop) {
            s.Landed = true;
            s.Replaced = r.Replaced();
            return;
        }
    }
    r.EndRoot();
    s.Replaced = r.Replaced();
}

} // namespace

bool JsonContext::ReadDownloadRecords(QByteArrayView utf8, int parts, const std::function<DownloadRecord&(int part)>& next,
                                      int* counted, bool* replaced)
{
    // The cuts, each at a separator past its share of the text.
    const std::string_view text(utf8.data(), std::size_t(utf8.size()));
    std::vector<Stretch> stretches(1);
    for (int p = 1; p < parts; ++p) {
        const auto from = std::max(std::size_t(utf8.size() / parts * p), std::size_t(stretches.back().At));
        const std::size_t cut = text.find(RecordSeparator, from);
        if (cut == std::string_view::npos) break;
        stretches.back().Stop = qsizetype(cut);
        stretches.push_back(Stretch{qsizetype(cut) + 1});
    }
    // The later stretches side by side; each waits for the others before
    // this returns or throws, as they use the caller's places.
    std::vector<std::future<void>> later;
    for (std::size_t p = 1; p < stretches.size(); ++p)
        later.push_back(std::async(std::launch::async, [&, p] {
            JsonReader r(utf8);
            r.BeginWithinArray(stretches[p].At);
            ReadStretch(r, stretches[p], [&]() -> DownloadRecord& { return next(int(p)); });
        }));

    JsonReader r(utf8);
    r.BeginRoot();
    bool list = false;
    if (!r.TryNull()) {
        list = true;
        r.BeginArray();
        ReadStretch(r, stretches[0], [&]() -> DownloadRecord& { return next(0); });
    } else {
        r.EndRoot();
    }
    // A stretch counts when the one before ended exactly where it begins;
    // its failure is the list's.
    int n = 1;
    bool any = stretches[0].Replaced;
    for (std::size_t p = 1; p < stretches.size(); ++p) {
        later[p - 1].wait();
        if (!list || !stretches[p - 1].Landed || n < int(p)) continue;
        later[p - 1].get();
        any = any || stretches[p].Replaced;
        n = int(p) + 1;
    }
    if (counted) *counted = n;
    if (replaced) *replaced = any;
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
