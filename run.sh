#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Quillbox.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
BUILD=${QUILLBOX_RUN_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBOX_TESTS=OFF -DQUILLBOX_BENCH=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target Quillbox QuillboxServer
exec "$BUILD/bin/Quillbox" "$@"
