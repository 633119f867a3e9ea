#pragma once

#include "core/engine/http/HttpHeaders.h"
#include "core/model/DateTime.h"
#include "core/model/Records.h"

#include <QString>
#include <optional>

namespace Tarnfetch::Core {

// The answer of the first request for an HTTP link (HttpDownloader::ProbeAsync).
struct ProbeResult {
    // The absolute URL of the last request after redirects.
    QString FinalUrl;
    // The derived and sanitised file name; never empty.
    QString FileName;
    // The media type of Content-Type without parameters, letter case as sent.
    std::optional<QString> ContentType;
    // The entity tag in header form: quoted, with W/ when weak.
    std::optional<QString> ETag;
    // Bytes in the whole file; -1 when unknown.
    qint64 TotalSize = -1;
    // True only for a 206 answer whose Content-Range states the total.
    bool Resumable = false;
    // Last-Modified in UTC.
    std::optional<DateTimeOffset> LastModified;

    // Copies what the probe learned of the file into record: its size,
    // whether it resumes (only with a size) and its validators. The name and
    // the segments are the caller's.
    void ApplyTo(DownloadRecord& record) const;
};

// The strong entity tag a record or probe holds; none for a weak or malformed one.
std::optional<EntityTag> StrongEntityTag(const std::optional<QString>& tag);

} // namespace Tarnfetch::Core
