/*
 * Converts records to JSON text and back by walking one compile-time tuple of names and member
 * pointers for each record type. Writing expands the tuple in order, emitting each ready-made name
 * and then the Write overload for the member's type, which recurses into lists, maps and nested
 * records. Reading is driven by the text instead: each name found there is looked up in
 * FieldTable, and the setter at that index calls the matching Read overload. The position in the
 * text lives in the writer or reader passed down by reference, so calls must follow text order.
 * Measure walks the same tuples to estimate the output size.
 */
#pragma once

// The property list of every record in the JSON files and wire bodies, and
// the value forms. Each record has one compile-time field table (JSON name,
// member) that both the writer and the reader walk, so a record's property
// list exists exactly once. Used by JsonContext only.

#include "core/model/AppSettings.h"
#include "core/model/JsonReader.h"
#include "core/model/JsonWriter.h"
#include "core/model/Records.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

namespace Tarnfetch::Core::Json {

// A property name in its written form: quoted, then a colon and a space.
// Names are plain ASCII identifiers, so they need no escaping.
template <std::size_t N>
struct EncodedName {
    // N counts the literal's terminating zero as well. For "Start" N is 6 and Size is 9: five
    // letters and four fixed characters, with no terminator stored.
    static constexpr std::size_t Size = N + 3; // N - 1 letters, two quotes, ": "
    char Bytes[Size]{};

    constexpr EncodedName(const char (&name)[N])
    {
        Bytes[0] = '"';
        for (std::size_t i = 0; i + 1 < N; ++i) {
            const char c = name[i];
            // The lists are constexpr, so reaching this throw while one is built is a compile
            // error. A name holding an underscore, a quote or a non-ASCII letter therefore stops
            // the build instead of yielding broken JSON.
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
                throw "property names are ASCII letters and digits";
            Bytes[i + 1] = c;
        }
        // The letters fill positions 1 to N - 1, which puts the closing quote exactly at N.
        Bytes[N] = '"';
        Bytes[N + 1] = ':';
        Bytes[N + 2] = ' ';
    }
    // The bare letters, without the quotes and colon, for comparing with names read from a text.
    // The view points into Bytes, so it is valid only while this object lives; the static lists
    // meet that.
    constexpr std::string_view Raw() const { return {Bytes + 1, N - 1}; }
};

// Name length and member type are part of the type, so the fields of one record have different
// types. That is why a list is a tuple and has to be walked with an index sequence rather than a
// loop.
template <typename T, typename M, std::size_t N>
struct Field {
    EncodedName<N> Name;
    M T::*Member;
};

// Lets the compiler deduce the record type, the member type and the name length, so a table row
// only states a name and a member.
template <typename T, typename M, std::size_t N>
constexpr Field<T, M, N> F(const char (&name)[N], M T::*member)
{
    return {EncodedName<N>(name), member};
}

// Fields<T>::List: the persisted properties of T in JSON order.
template <typename T>
struct Fields;

// Holds for a type exactly when Fields is specialized for it, as the primary template has no
// definition. The concept selects the record overloads of Write, Read and Measure, so a new
// specialization must stand before the first use that tests the type.
template <typename T>
concept Record = requires { Fields<T>::List; };

// In this table as in those below, the order of the rows is the order of the written text. Reading
// goes by name, so moving a row changes only the output, while renaming one makes values stored
// under the old name unknown, and they are skipped.
template <>
struct Fields<Segment> {
    static constexpr auto List = std::tuple{
        F("Start", &Segment::Start),
        F("End", &Segment::End),
        F("Done", &Segment::Done),
    };
};

template <>
struct Fields<MediaStream> {
    using S = MediaStream;
    static constexpr auto List = std::tuple{
        F("Kind", &S::Kind),
        F("FormatId", &S::FormatId),
        F("Url", &S::Url),
        F("Headers", &S::Headers),
        F("Cookies", &S::Cookies),
        F("FileName", &S::FileName),
        F("Size", &S::Size),
        F("Resumable", &S::Resumable),
        F("ChunkSize", &S::ChunkSize),
        F("Finished", &S::Finished),
        F("Segments", &S::Segments),
    };
};

template <>
struct Fields<DownloadRecord> {
    using R = DownloadRecord;
    static constexpr auto List = std::tuple{
        F("Id", &R::Id),
        F("Kind", &R::Kind),
        F("Url", &R::Url),
        F("Referrer", &R::Referrer),
        F("Cookies", &R::Cookies),
        F("CookieFile", &R::CookieFile),
        F("CookiesFromBrowser", &R::CookiesFromBrowser),
        F("UserAgent", &R::UserAgent),
        F("Folder", &R::Folder),
        F("WorkingFolder", &R::WorkingFolder),
        F("ReadyFileName", &R::ReadyFileName),
        F("ReadyOutputName", &R::ReadyOutputName),
        F("FileName", &R::FileName),
        F("CustomFileName", &R::CustomFileName),
        F("TotalSize", &R::TotalSize),
        F("HttpETag", &R::HttpETag),
        F("HttpLastModifiedUtc", &R::HttpLastModifiedUtc),
        F("Downloaded", &R::Downloaded),
        F("Resumable", &R::Resumable),
        F("Connections", &R::Connections),
        F("Status", &R::Status),
        F("Error", &R::Error),
        F("AddedUtc", &R::AddedUtc),
        F("QueuePriority", &R::QueuePriority),
        F("ErrorLog", &R::ErrorLog),
        F("LastTriedUtc", &R::LastTriedUtc),
        F("CompletedUtc", &R::CompletedUtc),
        F("Uploaded", &R::Uploaded),
        F("SeedSeconds", &R::SeedSeconds),
        F("SeedingCompleted", &R::SeedingCompleted),
        F("MaxDownloadKBps", &R::MaxDownloadKBps),
        F("MaxUploadKBps", &R::MaxUploadKBps),
        F("SequentialDownload", &R::SequentialDownload),
        F("PrioritizeFirstLastPieces", &R::PrioritizeFirstLastPieces),
        F("Category", &R::Category),
        F("Tags", &R::Tags),
        F("Segments", &R::Segments),
        F("TorrentFile", &R::TorrentFile),
        F("InfoHash", &R::InfoHash),
        F("SkippedFiles", &R::SkippedFiles),
        F("FilePriorities", &R::FilePriorities),
        F("MediaQuality", &R::MediaQuality),
        F("SubtitleLanguages", &R::SubtitleLanguages),
        F("IncludeAutomaticSubtitles", &R::IncludeAutomaticSubtitles),
        F("SubtitleFiles", &R::SubtitleFiles),
        F("MediaId", &R::MediaId),
        F("MediaStreams", &R::MediaStreams),
        F("MediaOutput", &R::MediaOutput),
        F("MediaLinksExpireUtc", &R::MediaLinksExpireUtc),
        F("MediaNoDirect", &R::MediaNoDirect),
    };
};

template <>
struct Fields<LinkRequest> {
    using L = LinkRequest;
    static constexpr auto List = std::tuple{
        F("Url", &L::Url),
        F("Referrer", &L::Referrer),
        F("FileName", &L::FileName),
        F("Cookies", &L::Cookies),
        F("NetscapeCookies", &L::NetscapeCookies),
        F("UserAgent", &L::UserAgent),
        F("Media", &L::Media),
        F("UseYtDlp", &L::UseYtDlp),
        F("Batch", &L::Batch),
        F("Title", &L::Title),
        F("TotalSize", &L::TotalSize),
        F("Resumable", &L::Resumable),
    };
};

template <>
struct Fields<WebUiDownloadDto> {
    using D = WebUiDownloadDto;
    static constexpr auto List = std::tuple{
        F("Id", &D::Id),
        F("Name", &D::Name),
        F("Kind", &D::Kind),
        F("Status", &D::Status),
        F("Progress", &D::Progress),
        F("TotalSize", &D::TotalSize),
        F("Downloaded", &D::Downloaded),
        F("Speed", &D::Speed),
        F("Category", &D::Category),
        F("Error", &D::Error),
    };
};

template <>
struct Fields<WebUiStatusDto> {
    using D = WebUiStatusDto;
    static constexpr auto List = std::tuple{
        F("AltSpeedEnabled", &D::AltSpeedEnabled),
        F("ActiveCount", &D::ActiveCount),
        F("QueuedCount", &D::QueuedCount),
        F("TotalSpeed", &D::TotalSpeed),
        F("Categories", &D::Categories),
        F("Items", &D::Items),
    };
};

template <>
struct Fields<WebUiAddDto> {
    static constexpr auto List = std::tuple{
        F("Url", &WebUiAddDto::Url),
        F("Category", &WebUiAddDto::Category),
        F("Start", &WebUiAddDto::Start),
    };
};

template <>
struct Fields<WebUiLoginDto> {
    static constexpr auto List = std::tuple{
        F("Username", &WebUiLoginDto::Username),
        F("Password", &WebUiLoginDto::Password),
    };
};

template <>
struct Fields<DownloadCategory> {
    static constexpr auto List = std::tuple{
        F("Name", &DownloadCategory::Name),
        F("SaveFolder", &DownloadCategory::SaveFolder),
    };
};

template <>
struct Fields<RssFeed> {
    static constexpr auto List = std::tuple{
        F("Id", &RssFeed::Id),
        F("Name", &RssFeed::Name),
        F("Url", &RssFeed::Url),
        F("RefreshMinutes", &RssFeed::RefreshMinutes),
        F("Enabled", &RssFeed::Enabled),
        F("LastCheckedUtc", &RssFeed::LastCheckedUtc),
    };
};

template <>
struct Fields<RssRule> {
    static constexpr auto List = std::tuple{
        F("Id", &RssRule::Id),
        F("Name", &RssRule::Name),
        F("Enabled", &RssRule::Enabled),
        F("FeedUrl", &RssRule::FeedUrl),
        F("MustContain", &RssRule::MustContain),
        F("MustNotContain", &RssRule::MustNotContain),
        F("UseRegex", &RssRule::UseRegex),
        F("Category", &RssRule::Category),
        F("SaveFolder", &RssRule::SaveFolder),
    };
};

// The computed EffectiveDownloadLimitKBps and EffectiveUploadLimitKBps are
// not properties here: they are never written, and read as unknown names.
template <>
struct Fields<AppSettings> {
    using A = AppSettings;
    static constexpr auto List = std::tuple{
        F("DownloadFolder", &A::DownloadFolder),
        F("DirectWrite", &A::DirectWrite),
        F("TemporaryFolder", &A::TemporaryFolder),
        F("SmartConnections", &A::SmartConnections),
        F("Connections", &A::Connections),
        F("MaxActive", &A::MaxActive),
        F("SpeedLimitKBps", &A::SpeedLimitKBps),
        F("UploadLimitKBps", &A::UploadLimitKBps),
        F("AltSpeedEnabled", &A::AltSpeedEnabled),
        F("AltDownloadLimitKBps", &A::AltDownloadLimitKBps),
        F("AltUploadLimitKBps", &A::AltUploadLimitKBps),
        F("AltSpeedScheduleEnabled", &A::AltSpeedScheduleEnabled),
        F("AltSpeedStartHour", &A::AltSpeedStartHour),
        F("AltSpeedEndHour", &A::AltSpeedEndHour),
        F("TorrentListenPort", &A::TorrentListenPort),
        F("TorrentEncryptionMode", &A::TorrentEncryptionMode),
        F("TorrentBindInterface", &A::TorrentBindInterface),
        F("IpFilterEnabled", &A::IpFilterEnabled),
        F("IpFilterPath", &A::IpFilterPath),
        F("Categories", &A::Categories),
        F("RssFeeds", &A::RssFeeds),
        F("RssRules", &A::RssRules),
        F("RssSeenLinks", &A::RssSeenLinks),
        F("WebUiEnabled", &A::WebUiEnabled),
        F("WebUiPort", &A::WebUiPort),
        F("WebUiAllowLan", &A::WebUiAllowLan),
        F("WebUiUsername", &A::WebUiUsername),
        F("WebUiPasswordHash", &A::WebUiPasswordHash),
        F("WebUiPasswordPrefix", &A::WebUiPasswordPrefix),
        F("MonitorClipboard", &A::MonitorClipboard),
        F("RecognizedExtensions", &A::RecognizedExtensions),
        F("AutoResume", &A::AutoResume),
        F("CloseToTray", &A::CloseToTray),
        F("SeedAfterComplete", &A::SeedAfterComplete),
        F("SeedRatioLimit", &A::SeedRatioLimit),
        F("SeedTimeLimitHours", &A::SeedTimeLimitHours),
        F("AutoResumeSeeding", &A::AutoResumeSeeding),
        F("ExtraTrackers", &A::ExtraTrackers),
        F("ExtraTrackersUrl", &A::ExtraTrackersUrl),
        F("CachedUrlTrackers", &A::CachedUrlTrackers),
        F("TrackersLastFetchedUtc", &A::TrackersLastFetchedUtc),
        F("CompactListView", &A::CompactListView),
        F("AllowCustomFileName", &A::AllowCustomFileName),
        F("Theme", &A::Theme),
        F("Language", &A::Language),
        F("MediaQuality", &A::MediaQuality),
        F("UseYtDlp", &A::UseYtDlp),
        F("CookiesFromBrowser", &A::CookiesFromBrowser),
        F("MediaToolsAccepted", &A::MediaToolsAccepted),
        F("YtDlpCheckedUtc", &A::YtDlpCheckedUtc),
        F("ToolsLastUpdatedUtc", &A::ToolsLastUpdatedUtc),
    };
};

// ---- Value forms --------------------------------------------------------

inline constexpr const char* KindNames[] = {"Http", "Torrent", "Media"};
// The position in the array is the number of the enumerator, so the order must match
// DownloadStatus: 4 is written as "Paused". A name inserted in the middle would relabel every
// status after it.
inline constexpr const char* StatusNames[] = {
    "Queued", "Connecting", "Downloading", "Checking", "Paused", "Completed", "Error"};

// Declared first so that every form can use every other one.
void Write(JsonWriter& w, const Text& v);
void Write(JsonWriter& w, const QString& v);
void Write(JsonWriter& w, bool v);
void Write(JsonWriter& w, qint32 v);
void Write(JsonWriter& w, qint64 v);
void Write(JsonWriter& w, double v);
void Write(JsonWriter& w, const DateTime& v);
void Write(JsonWriter& w, const DateTimeOffset& v);
void Write(JsonWriter& w, DownloadKind v);
void Write(JsonWriter& w, DownloadStatus v);
template <typename T>
void Write(JsonWriter& w, const std::optional<T>& v);
template <typename T>
void Write(JsonWriter& w, const QList<T>& v);
template <typename V>
void Write(JsonWriter& w, const OrderedMap<V>& v);
template <Record T>
void Write(JsonWriter& w, const T& v);

void Read(JsonReader& r, Text& v);
void Read(JsonReader& r, QString& v);
void Read(JsonReader& r, bool& v);
void Read(JsonReader& r, qint32& v);
void Read(JsonReader& r, qint64& v);
void Read(JsonReader& r, double& v);
void Read(JsonReader& r, DateTime& v);
void Read(JsonReader& r, DateTimeOffset& v);
void Read(JsonReader& r, DownloadKind& v);
void Read(JsonReader& r, DownloadStatus& v);
template <typename T>
void Read(JsonReader& r, std::optional<T>& v);
template <typename T>
void Read(JsonReader& r, QList<T>& v);
template <typename V>
void Read(JsonReader& r, OrderedMap<V>& v);
template <Record T>
void Read(JsonReader& r, T& v);
// like may be null, which means there is no earlier record to share texts with.
template <Record T>
void ReadLike(JsonReader& r, T& v, const T* like);

// A text property: null when absent.
inline void Write(JsonWriter& w, const Text& v) { v ? w.String(*v) : w.Null(); }
// A list element or map value: a null string stands for JSON null.
inline void Write(JsonWriter& w, const QString& v) { v.isNull() ? w.Null() : w.String(v); }
inline void Write(JsonWriter& w, bool v) { w.Bool(v); }
inline void Write(JsonWriter& w, qint32 v) { w.Int(v); }
inline void Write(JsonWriter& w, qint64 v) { w.Int(v); }
inline void Write(JsonWriter& w, double v) { w.Double(v); }
inline void Write(JsonWriter& w, const DateTime& v) { w.DateTimeValue(v); }
inline void Write(JsonWriter& w, const DateTimeOffset& v) { w.DateTimeOffsetValue(v); }

// A value that names no member is written as its number, which reads back the same.
template <std::size_t N>
inline void WriteEnum(JsonWriter& w, qint32 v, const char* const (&names)[N])
{
    // With the three kind names, 2 is written as "Media", while 3 falls outside the array and goes
    // out as the bare number 3.
    if (v >= 0 && std::size_t(v) < N) w.AsciiString(names[v]);
    else w.Int(v);
}
inline void Write(JsonWriter& w, DownloadKind v) { WriteEnum(w, qint32(v), KindNames); }
inline void Write(JsonWriter& w, DownloadStatus v) { WriteEnum(w, qint32(v), StatusNames); }

template <typename T>
void Write(JsonWriter& w, const std::optional<T>& v)
{
    if (v) Write(w, *v);
    else w.Null();
}

// Starts loading the characters of the next string of a list while the
// current one is written: list elements live in separate allocations.
inline void Prefetch(const QString& s)
{
    // size() counts UTF-16 units of two bytes each, hence the factor 2. A string of 40 units spans
    // 80 bytes and gets two hints, at offsets 0 and 64; an empty one gets none. Prefetching is
    // only a hint and does not change the output.
    const char* p = reinterpret_cast<const char*>(s.constData());
    const char* end = p + 2 * s.size();
    for (; p < end; p += 64) __builtin_prefetch(p);
}

template <typename T>
void Write(JsonWriter& w, const QList<T>& v)
{
    // An empty list takes its own path, so OpenArray and CloseArray enclose at least one element.
    if (v.isEmpty()) return w.EmptyArray();
    w.OpenArray();
    const qsizetype n = v.size();
    for (qsizetype i = 0; i < n; ++i) {
        // The test is made at compile time, so lists of other element types carry no prefetch
        // code. The bound on i + 1 keeps the last element from looking past the end.
        if constexpr (std::is_same_v<T, QString>) {
            if (i + 1 < n) Prefetch(v[i + 1]);
        }
        // Called before every element, the first included, and told which case it is; it must come
        // before the value is written.
        w.Separator(i == 0);
        Write(w, v[i]);
    }
    w.CloseArray();
}

template <typename V>
void Write(JsonWriter& w, const OrderedMap<V>& v)
{
    if (v.isEmpty()) return w.EmptyObject();
    w.OpenObject();
    bool first = true;
    for (const auto& [key, value] : v) {
        w.Separator(first);
        first = false;
        // Map keys are run-time text, so they go through Key; Name takes bytes that are already
        // quoted and followed by the colon.
        w.Key(key);
        Write(w, value);
    }
    w.CloseObject();
}

// A fold over the comma operator runs strictly from left to right. That keeps separator, name and
// value in this order within a field and keeps the fields in table order. Index 0 plays the part
// of the first flag used in the loops above.
template <Record T, std::size_t... I>
void WriteMembers(JsonWriter& w, const T& v, std::index_sequence<I...>)
{
    constexpr auto& list = Fields<T>::List;
    ((w.Separator(I == 0),
      w.Name(std::get<I>(list).Name.Bytes, std::get<I>(list).Name.Size),
      Write(w, v.*(std::get<I>(list).Member))),
     ...);
}

template <Record T>
void Write(JsonWriter& w, const T& v)
{
    w.OpenObject();
    WriteMembers(w, v, std::make_index_sequence<std::tuple_size_v<decltype(Fields<T>::List)>>{});
    w.CloseObject();
}

// ---- Size estimate ------------------------------------------------------
// Bytes the text of a value takes at the given depth, exact for ASCII text
// that needs no escapes and generous for numbers, so that the output buffer
// is reserved once.

inline std::size_t Indent(int depth) { return 3 + 2 * std::size_t(depth); }

// One byte for each UTF-16 unit plus the two quotes. This is an estimate and not an upper bound,
// since escapes and non-ASCII characters take more bytes.
inline std::size_t Measure(const QString& v, int) { return std::size_t(v.size()) + 2; }
// The fixed sizes allow for long values: false takes 5 bytes, -2147483648 takes 11 and the lowest
// qint64 takes 20.
inline std::size_t Measure(bool, int) { return 5; }
inline std::size_t Measure(qint32, int) { return 11; }
inline std::size_t Measure(qint64, int) { return 20; }
inline std::size_t Measure(double, int) { return 24; }
inline std::size_t Measure(const DateTime&, int) { return 36; }
inline std::size_t Measure(const DateTimeOffset&, int) { return 36; }
// "Torrent" with its quotes needs only 9, but a kind without a name is written as a number, which
// can take 11.
inline std::size_t Measure(DownloadKind, int) { return 11; }
// The longest status, "Downloading", has 11 letters, which makes 13 with the quotes.
inline std::size_t Measure(DownloadStatus, int) { return 13; }
template <typename T>
std::size_t Measure(const std::optional<T>& v, int depth);
template <typename T>
std::size_t Measure(const QList<T>& v, int depth);
template <typename V>
std::size_t Measure(const OrderedMap<V>& v, int depth);
template <Record T>
std::size_t Measure(const T& v, int depth);

template <typename T>
std::size_t Measure(const std::optional<T>& v, int depth)
{
    // 4 is the length of null.
    return v ? Measure(*v, depth) : 4;
}

template <typename T>
std::size_t Measure(const QList<T>& v, int depth)
{
    // Counts the two brackets and the line the closing one stands on. Two qint32 elements at depth
    // 0 give 3 + 2 for the list and 2 * (5 + 11) for the elements, 37 in all.
    std::size_t n = Indent(depth) + 2;
    for (const T& e : v) n += Indent(depth + 1) + Measure(e, depth + 1);
    return n;
}

template <typename V>
std::size_t Measure(const OrderedMap<V>& v, int depth)
{
    std::size_t n = Indent(depth) + 2;
    // The 4 covers the two quotes, the colon and the space around a map key. Record names need no
    // such addition because their Size includes these characters.
    for (const auto& [key, value] : v) n += Indent(depth + 1) + std::size_t(key.size()) + 4 + Measure(value, depth + 1);
    return n;
}

template <Record T, std::size_t... I>
std::size_t MeasureMembers(const T& v, int depth, std::index_sequence<I...>)
{
    constexpr auto& list = Fields<T>::List;
    // depth is already that of the members, one deeper than the record itself. A fold over + has
    // no value for an empty pack, so a record with an empty list would not compile here.
    return ((Indent(depth) + std::get<I>(list).Name.Size + Measure(v.*(std::get<I>(list).Member), depth)) + ...);
}

template <Record T>
std::size_t Measure(const T& v, int depth)
{
    // For a Segment at depth 0 this gives 5 for the braces, 3 * 5 for the member lines and 9 + 7 +
    // 8 for the names, 44 bytes before the values.
    return Indent(depth) + 2
        + MeasureMembers(v, depth + 1, std::make_index_sequence<std::tuple_size_v<decltype(Fields<T>::List)>>{});
}

// ---- Reading --------------------------------------------------------------

inline void Read(JsonReader& r, Text& v)
{
    // Null clears the text. A property that is missing from the text does not get here at all, so
    // the member then keeps the value it had.
    if (r.TryNull()) v.reset();
    else v = r.String();
}
// A null element becomes a null string, which differs from an empty one, and Write turns it back
// into null.
inline void Read(JsonReader& r, QString& v) { v = r.TryNull() ? QString() : r.String(); }
inline void Read(JsonReader& r, bool& v) { v = r.Bool(); }
inline void Read(JsonReader& r, qint32& v) { v = r.Int32(); }
inline void Read(JsonReader& r, qint64& v) { v = r.Int64(); }
inline void Read(JsonReader& r, double& v) { v = r.Double(); }
inline void Read(JsonReader& r, DateTime& v) { v = r.DateTimeValue(); }
inline void Read(JsonReader& r, DateTimeOffset& v) { v = r.DateTimeOffsetValue(); }
// The cast does not check the number, so code that switches over a kind or status must cope with
// values that have no enumerator.
inline void Read(JsonReader& r, DownloadKind& v) { v = DownloadKind(r.EnumValue(KindNames, std::size(KindNames))); }
inline void Read(JsonReader& r, DownloadStatus& v)
{
    v = DownloadStatus(r.EnumValue(StatusNames, std::size(StatusNames)));
}

template <typename T>
void Read(JsonReader& r, std::optional<T>& v)
{
    // Null has to be tried first, because the Read of the contained type need not accept it.
    if (r.TryNull()) {
        v.reset();
        return;
    }
    // Creates the value in place and lets Read fill it, so nothing is copied. If Read throws, the
    // optional is left engaged with a half-read value, and the caller must discard the whole
    // result.
    v.emplace();
    Read(r, *v);
}

template <typename T>
void Read(JsonReader& r, QList<T>& v)
{
    // Clearing first makes the text replace elements the list held by default. It also lets a
    // property given twice end with the second list instead of both joined.
    v.clear();
    r.BeginArray();
    for (bool first = true; r.NextElement(first); first = false) {
        if constexpr (Record<T>) {
            // A list of records cannot hold a null; such an element is dropped
            // rather than failing the whole text.
            if (r.TryNull()) continue;
            // The element is added before the address of its neighbour is taken, since growing the
            // list may move the records. Nothing is added during ReadLike, so both stay valid. The
            // first record sees size 1 and gets no neighbour; the third sees size 3 and gets index
            // 1.
            T& record = v.emplaceBack();
            // Texts the record before holds too are shared with it.
            ReadLike(r, record, v.size() > 1 ? &v.at(v.size() - 2) : nullptr);
        } else {
            // A null is not dropped in this branch: in a list of strings it is kept as a null
            // string, so the positions of the other elements do not shift.
            Read(r, v.emplaceBack());
        }
    }
}

template <typename V>
void Read(JsonReader& r, OrderedMap<V>& v)
{
    v.clear();
    r.BeginObject();
    for (bool first = true; r.NextMember(first); first = false) {
        // The key is stored in a string of its own before the value is read, because reading the
        // value moves the reader on.
        QString key = r.MemberKey();
        // The value is completed outside the map, so a value that fails to parse leaves no entry
        // behind.
        V value{};
        Read(r, value);
        v.Set(key, std::move(value));
    }
}

// The reading half of a record's field table: names and a setter per index.
template <Record T>
class FieldTable {
    static constexpr auto& List = Fields<T>::List;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(List)>>;
    using Setter = void (*)(JsonReader&, T&);
    using LikeSetter = void (*)(JsonReader&, T&, const T&);

    // Each index yields a separate function, but all of them share one signature. That lets a
    // field found at run time be reached through a plain array although the member types differ.
    template <std::size_t I>
    static void Set(JsonReader& r, T& v)
    {
        Read(r, v.*(std::get<I>(List).Member));
    }
    // A text shares like's storage when it is the same.
    template <std::size_t I>
    static void SetLike(JsonReader& r, T& v, const T& like)
    {
        auto& member = v.*(std::get<I>(List).Member);
        // Sharing applies to Text members only; lists, numbers and nested records fall through to
        // the ordinary Read.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, Text>) {
            const Text& before = like.*(std::get<I>(List).Member);
            // When the earlier record has no text here, there is nothing to compare with or share.
            if (before) {
                if (r.TryNull()) member.reset();
                else member = r.String(*before);
                // The value has been consumed at this point, so going on to the Read below would
                // take the next piece of the text for this member.
                return;
            }
        }
        Read(r, member);
    }
    template <std::size_t... I>
    static constexpr std::array<Setter, N> MakeSetters(std::index_sequence<I...>)
    {
        return {&Set<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<LikeSetter, N> MakeLikeSetters(std::index_sequence<I...>)
    {
        return {&SetLike<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, N> MakeNames(std::index_sequence<I...>)
    {
        return {std::get<I>(List).Name.Raw()...};
    }

public:
    // All three arrays are expanded from the same index sequence, so one index means the same
    // property in each of them and in List.
    static constexpr std::array<Setter, N> Setters = MakeSetters(std::make_index_sequence<N>{});
    static constexpr std::array<LikeSetter, N> LikeSetters = MakeLikeSetters(std::make_index_sequence<N>{});
    // The views point into the static List and therefore stay valid for the whole run.
    static constexpr std::array<std::string_view, N> Names = MakeNames(std::make_index_sequence<N>{});

    // Index of the property with exactly this name, or -1. Files list the
    // members in table order, so the one after the previous match is tried first.
    static int Find(std::string_view name, std::size_t expected)
    {
        // Reading a Segment with Start, End and Done in order takes one comparison for each name.
        // After Done expected is 3, which equals N, so the bound must be tested before the array
        // is indexed.
        if (expected < N && Names[expected] == name) return int(expected);
        for (std::size_t i = 0; i < N; ++i)
            if (Names[i] == name) return int(i);
        return -1;
    }
};

template <Record T>
void Read(JsonReader& r, T& v)
{
    // T is given explicitly because it cannot be deduced from a bare nullptr. Records nested in
    // another record come through here too, so their texts are not shared.
    ReadLike<T>(r, v, nullptr);
}

// A record whose texts share storage with like's where they are the same.
template <Record T>
void ReadLike(JsonReader& r, T& v, const T* like)
{
    // Members the text does not mention keep what v held on entry, so a fresh record ends up with
    // its defaults for them.
    r.BeginObject();
    std::size_t expected = 0;
    for (bool first = true; r.NextMember(first); first = false) {
        const int i = FieldTable<T>::Find(r.MemberName(), expected);
        if (i < 0) {
            // The unknown value must be consumed, whatever its shape, or NextMember would start in
            // the middle of it. expected stays as it is, so the next known name is still likely to
            // match at the first try.
            r.SkipValue();
            continue;
        }
        if (like) FieldTable<T>::LikeSetters[std::size_t(i)](r, v, *like);
        else FieldTable<T>::Setters[std::size_t(i)](r, v);
        // A repeated name is found again by the full scan and its setter runs a second time, so
        // the later value replaces the earlier one.
        expected = std::size_t(i) + 1;
    }
}

} // namespace Tarnfetch::Core::Json
