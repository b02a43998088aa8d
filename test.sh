#!/usr/bin/env bash
# Installs what building and testing need, builds the Debug build with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh --tests
BUILD=${QUILLBOX_TEST_BUILD:-build/debug}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_SANITIZE=ON -DQUILLBOX_BENCH=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Leaks of the project's own fail a test; tests/lsan.supp names the few that are not ours.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$BUILD"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
