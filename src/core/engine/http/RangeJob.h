#pragma once

#include "core/engine/http/WebRequest.h"
#include "core/model/Records.h"

#include <QString>

namespace Tarnfetch::Core {

// The input of one HTTP transfer (HttpDownloader::RunJobAsync).
struct RangeJob {
    WebRequest Request;
    QString PartPath;
    // The owner's own list (a record's or a media stream's), so that progress
    // written here is what the owner saves. Read and changed only under the
    // item's lock; the list object must stay where it is for the whole run.
    SegmentList* Segments = nullptr;
    // -1 unknown; a single-connection transfer replaces it with the bytes received.
    qint64 TotalSize = -1;
    // Largest range one request asks for; 0 = no cap.
    qint64 ChunkSize = 0;
    // Bytes of earlier streams of the same item, counted into its byte counter.
    qint64 ProgressOffset = 0;
    qint32 Connections = 1;
    // Ranges allowed: run segmented.
    bool Resumable = false;
};

} // namespace Tarnfetch::Core
