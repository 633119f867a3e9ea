#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then runs the
# concurrency tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)

if [ "${TARNFETCH_SKIP_TSAN:-0}" != "1" ]; then
  BUILD_DIR=build-tsan scripts/build.sh -DTARNFETCH_SANITIZE=thread -DTARNFETCH_BUILD_BENCH=OFF
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/tsan.supp" \
     ctest --output-on-failure -j "$(nproc)" --timeout 600 -R 'Concurren')
fi
