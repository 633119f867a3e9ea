// Feeds arbitrary bytes to every reader of the JSON contract. Whatever reads
// must write, read back without error and write the same text again.
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Tarnfetch::Core;

namespace {

template <typename Parse>
void RoundTrip(QByteArrayView input, Parse parse)
{
    // Declared outside the try so the parsed value outlives it; decltype only takes the type and
    // does not run the parser.
    decltype(parse(input)) value;
    try {
        value = parse(input);
    } catch (const JsonError&) {
        return;
    }
    if (!value) return;
    const QByteArray text = JsonContext::Serialize(*value);
    // This second parse sits outside the try: a JsonError on text the serializer itself wrote
    // escapes and ends the run as a failure.
    const auto again = parse(text);
    // Compares the two serialized texts, not the input, whose spacing may legitimately differ from
    // what Serialize writes.
    if (!again || JsonContext::Serialize(*again) != text) {
        std::fprintf(stderr, "round trip changed the text:\n%s\n", text.constData());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    // A reader that rejects the bytes only ends its own RoundTrip, so the readers after it still
    // get the same input.
    RoundTrip(input, [](QByteArrayView v) { return JsonContext::DeserializeAppSettings(v); });
    RoundTrip(input, [](QByteArrayView v) { return JsonContext::DeserializeDownloadRecords(v); });
    RoundTrip(input, &JsonContext::DeserializeLinkRequests);
    RoundTrip(input, &JsonContext::DeserializeWebUiStatus);
    RoundTrip(input, &JsonContext::DeserializeWebUiAdd);
    RoundTrip(input, &JsonContext::DeserializeWebUiLogin);
    return 0;
}
