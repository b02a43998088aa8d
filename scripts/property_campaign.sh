#!/usr/bin/env bash
# A long run of the sync property test (random histories of three computers and one server
# program with faults injected), outside ./test.sh:
#   scripts/property_campaign.sh [--seeds N | --minutes M] [--first-seed S] [--steps K] [--build DIR]
# Without --seeds or --minutes it runs for 10 minutes; the first seed comes from the clock
# unless given. A failure prints its seed and a shrunk history to replay.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/debug
SEEDS=
MINUTES=
FIRST=$(( $(date +%s) % 100000 * 1000 ))
STEPS=60
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) SEEDS=$2; shift 2 ;;
    --minutes) MINUTES=$2; shift 2 ;;
    --first-seed) FIRST=$2; shift 2 ;;
    --steps) STEPS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    *) echo "usage: $0 [--seeds N | --minutes M] [--first-seed S] [--steps K] [--build DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$SEEDS" ] && [ -z "$MINUTES" ]; then MINUTES=10; fi

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_SANITIZE=ON -DQUILLBOX_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" --target app_sync_property_test QuillboxServer

BUILD=$(cd "$BUILD" && pwd)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export QUILLBOX_BIN_DIR="$BUILD/bin"
export QUILLBOX_PROPERTY_FIRST_SEED=$FIRST
export QUILLBOX_PROPERTY_STEPS=$STEPS
if [ -n "$SEEDS" ]; then
  export QUILLBOX_PROPERTY_SEEDS=$SEEDS
else
  export QUILLBOX_PROPERTY_SECONDS=$(( MINUTES * 60 ))
fi
cd "$BUILD/tests/app"
started=$(date +%s)
status=0
./app_sync_property_test --gtest_filter='SyncProperty.RandomHistories*' || status=$?
echo "campaign: $(( $(date +%s) - started )) s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
