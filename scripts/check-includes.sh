#!/usr/bin/env bash
# Prints every include under src/ that points up or sideways in the layer
# order, one "file:line: from -> to: header" line each, and exits 1 when
# there is any.
#
#   model <- engine <- media, torrent, web, rss <- host <- ui <- app
#
# platform uses nothing else of ours; every other layer may use it.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.h' --include='*.cpp' | sort |
    awk -F: '
    # The layer of a path under src/.
    function layer(p) {
        if (p ~ /^core\/model\//) return "model"
        if (p ~ /^core\/engine\//) return "engine"
        if (p ~ /^core\/media\//) return "media"
        if (p ~ /^core\/torrent\//) return "torrent"
        if (p ~ /^core\/web\//) return "web"
        if (p ~ /^core\/rss\//) return "rss"
        if (p ~ /^host\//) return "host"
        if (p ~ /^ui\//) return "ui"
        if (p ~ /^app\//) return "app"
        if (p ~ /^platform\//) return "platform"
        return ""
    }
    BEGIN {
        rank["model"] = 0; rank["engine"] = 1
        rank["media"] = 2; rank["torrent"] = 2; rank["web"] = 2; rank["rss"] = 2
        rank["host"] = 3; rank["ui"] = 4; rank["app"] = 5
        found = 0
    }
    {
        file = $1; line = $2
        text = $0; sub(/^[^:]*:[^:]*:/, "", text)
        if (!match(text, /"[^"]+"/)) next
        header = substr(text, RSTART + 1, RLENGTH - 2)
        from = layer(substr(file, 5)); to = layer(header)
        if (from == "" || to == "" || from == to) next
        if (from == "platform") bad = 1
        else if (to == "platform") bad = 0
        else bad = rank[to] >= rank[from]
        if (bad) { print file ":" line ": " from " -> " to ": " header; found = 1 }
    }
    END { exit found }'
