#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs each in turn.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 300); TARGETs are folder names under fuzz/ (default: all).
# Each target runs on a fresh scratch copy of its corpus, with its dictionary if it has one,
# and writes any crash, leak, timeout or out-of-memory input to build/fuzz/findings/TARGET/.
# Exits non-zero if any target failed. Long-running: not part of ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-300}
shift || true
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || [ "$SECONDS_EACH" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS per target] [TARGET...]" >&2
  exit 2
fi

# Largest input per target, just beyond the limits each reader enforces, so that every limit
# can be reached without the fuzzer spending its time on needlessly long inputs.
declare -A MAX_LEN=(
  [http_request]=69700   # 1 byte of piece size + a 64 KiB head + the harness's 4 KiB body
  [mdns_message]=9000    # the largest mDNS packet
  [restore_file]=65536   # a backup of a few dozen notes; deep nesting and long strings fit
  [sync_body]=65536      # the nesting limit and every per-field limit except the 4 Mi html fit
  [editor_html]=16384    # a long note; Qt's own reading of each input, twice, sets the pace
)
RSS_LIMIT_MB=${QUILLBOX_FUZZ_RSS_MB:-2048}
TIMEOUT_S=${QUILLBOX_FUZZ_TIMEOUT:-10}  # one input taking longer is a hang

BUILD=build/fuzz
OUT=$BUILD/findings

./scripts/setup.sh --tests
command -v clang++ >/dev/null || { echo "clang++ is missing" >&2; exit 1; }

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/*/; do
    d=${d%/}
    [ -f "$d/CMakeLists.txt" ] && targets+=("${d#fuzz/}")
  done
fi
for t in "${targets[@]}"; do
  [ -f "fuzz/$t/CMakeLists.txt" ] || { echo "no fuzz target fuzz/$t" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLBOX_FUZZ=ON -DQUILLBOX_TESTS=OFF -DQUILLBOX_BENCH=OFF -DQUILLBOX_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
echo "Findings go to $OUT/TARGET/ (crash-*, leak-*, timeout-*, oom-*); logs beside them."
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

summary=()
failed=0
for t in "${targets[@]}"; do
  dir=$OUT/$t
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp -r "fuzz/$t/corpus/." "$dir/corpus/"
  args=(-max_total_time="$SECONDS_EACH" -rss_limit_mb="$RSS_LIMIT_MB" -timeout="$TIMEOUT_S"
        -max_len="${MAX_LEN[$t]:-65536}" -print_final_stats=1 -artifact_prefix="$dir/")
  dict=(fuzz/"$t"/*.dict)
  [ -f "${dict[0]}" ] && args+=(-dict="${dict[0]}")

  echo "== $t: ${SECONDS_EACH}s, ${args[*]}"
  status=0
  "$BUILD/fuzz/$t/fuzz_$t" "${args[@]}" "$dir/corpus" >"$dir/log" 2>&1 || status=$?

  # The last status line carries the coverage; the final stats the runs and speed.
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  runs=${runs:-$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")}
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$last")

  verdict=ok
  if [ "$status" -ne 0 ]; then
    failed=1
    verdict="FAILED (exit $status)"
    if grep -q 'ERROR: libFuzzer: timeout' "$dir/log"; then verdict="TIMEOUT"
    elif grep -q 'ERROR: libFuzzer: out-of-memory' "$dir/log"; then verdict="OUT OF MEMORY"
    elif grep -q 'ERROR: LeakSanitizer' "$dir/log"; then verdict="LEAK"
    elif grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: libFuzzer: deadly signal' "$dir/log"; then verdict="CRASH"
    fi
    grep -E 'SUMMARY|ERROR:|runtime error:' "$dir/log" | head -n 5 || true
    ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|  $dir/|" || true
  fi
  line=$(printf '%-14s %-22s runs %-10s exec/s %-7s cov %-6s ft %-7s corpus %s' \
         "$t" "$verdict" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")
  echo "$line"
  summary+=("$line")
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "Some targets failed; inputs and logs are in $OUT/." >&2
  exit 1
fi
echo "New inputs found are in $OUT/TARGET/corpus (scratch; add only small, interesting ones to fuzz/TARGET/corpus)."
