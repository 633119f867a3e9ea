#!/usr/bin/env bash
# Checks that includes point down the layers, installs what is missing, builds
# what the tests need, and runs every test; then runs the concurrency tests
# again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# Includes point only down the layer order; any that points up fails at once.
scripts/check-includes.sh
scripts/install-deps.sh
# Line tables are enough for a test build's backtraces and cost far less to
# compile and link than full debug information. The benchmarks are left out
# (scripts/build.sh builds them), except the headless driver the tests run.
ci_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
TARGETS=tarnfetch_tests scripts/build.sh "${ci_flags[@]}"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)

if [ "${TARNFETCH_SKIP_TSAN:-0}" != "1" ]; then
  # Only the test files that hold concurrency tests are compiled for this run.
  tsan_tests='Concurren'
  BUILD_DIR=build-tsan TARGETS=tarnfetch_tests scripts/build.sh "${ci_flags[@]}" \
    -DTARNFETCH_SANITIZE=thread -DTARNFETCH_BUILD_BENCH=OFF "-DTARNFETCH_TEST_FILES_WITH=$tsan_tests"
  # The crash test forks only to exec the headless driver, which the checker
  # would otherwise refuse once threads run.
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/../tests/tsan.supp" \
     ctest --output-on-failure -j "$(nproc)" --timeout 600 -R "$tsan_tests")
fi
