#!/usr/bin/env bash
# Configures and builds into build/ (or the folder in BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DTARNFETCH_SANITIZE=thread.
# JOBS sets how many compile jobs run at once (default: one per core); TARGETS
# names what to build (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086 # TARGETS is a list of names
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" ${TARGETS:+--target $TARGETS}
