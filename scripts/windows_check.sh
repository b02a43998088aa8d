#!/usr/bin/env bash
# The Windows check, run on Linux with Debian's mingw-w64 cross compiler and wine:
#   --compile   every source file of the libraries and of both programs compiles for Windows
#               (C++20, warnings as errors, syntax only); a table tells file by file.
#   --run       every tests/windows/<name>_test.cpp is linked with the project sources its
#               "// links:" line names, built statically and run under wine, each in a network
#               namespace of its own where the machine allows and within a time limit.
# Without either option both parts run. --build DIR names the build tree (default build/debug)
# that holds the generated headers and receives the check's files under DIR/windows; --only
# PATH compiles only the files whose path (from the repository root) begins with PATH.
#
# Qt, OpenSSL and SQLite have no Windows builds in Debian: their Linux headers stand in for the
# Windows ones, from a folder of links to just those headers (all of /usr/include would hide
# mingw's own). What this proves of files that use them is that they parse and type-check for
# Windows, not that they link there.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=build/debug
PARTS=()
ONLY=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --compile) PARTS+=(compile); shift ;;
    --run) PARTS+=(run); shift ;;
    --only) ONLY=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--compile] [--run] [--only PATH]" >&2; exit 2 ;;
  esac
done
[ ${#PARTS[@]} -eq 0 ] && PARTS=(compile run)
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
WORK=$BUILD/windows
JOBS=${QUILLBOX_WINDOWS_JOBS:-2}
TEST_TIME=${QUILLBOX_WINDOWS_TEST_TIME:-90}
START=$SECONDS

CXX=$(command -v x86_64-w64-mingw32-g++-posix || true)
if [ -z "$CXX" ]; then
  echo "x86_64-w64-mingw32-g++-posix is missing: scripts/setup.sh --tests installs it" >&2
  exit 1
fi
CCACHE=$(command -v ccache || true)

# The folders of the libraries and programs; the files a Windows build leaves out (the POSIX
# sides of the boundaries, the epoll event loop); the same definitions CMakeLists.txt gives a
# Windows build.
FOLDERS=(app common server syncclient hosting mdns)
POSIX_ONLY='(_posix|_epoll)\.cpp$'
DEFINES=(-DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00)
WARNINGS=(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror)

# The stand-in headers.
STAND=$WORK/include
rm -rf "$STAND" "$STAND-arch"
mkdir -p "$STAND" "$STAND-arch"
link() { [ -e "$1" ] && ln -s "$1" "$2"; }
link /usr/include/openssl "$STAND/openssl"
link /usr/include/x86_64-linux-gnu/openssl "$STAND-arch/openssl"
link /usr/include/sqlite3.h "$STAND/sqlite3.h"
link /usr/include/nlohmann "$STAND/nlohmann"
link /usr/include/CLI "$STAND/CLI"
link /usr/include/unicode "$STAND/unicode"
link /usr/include/x86_64-linux-gnu/qt6 "$STAND/qt6"
SYSTEM=(-isystem "$STAND" -isystem "$STAND-arch" -isystem "$STAND/qt6")
for module in QtCore QtGui QtWidgets; do SYSTEM+=(-isystem "$STAND/qt6/$module"); done

# The generated header: from the build tree, or made the way common/CMakeLists.txt makes it.
GENERATED=$BUILD/common/generated
if [ ! -f "$GENERATED/version.h" ]; then
  GENERATED=$WORK/generated
  mkdir -p "$GENERATED"
  version=$(sed -n 's/^project(Quillbox VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
  sed "s/@PROJECT_VERSION@/$version/" "$ROOT/common/version.h.in" >"$GENERATED/version.h"
fi
INCLUDES=()
for f in "${FOLDERS[@]}"; do INCLUDES+=(-I "$ROOT/$f"); done
INCLUDES+=(-I "$GENERATED")

status=0

compile_part() {
  local out=$WORK/compile
  rm -rf "$out"
  mkdir -p "$out"
  local files=()
  for f in "${FOLDERS[@]}"; do
    for src in "$ROOT/$f"/*.cpp; do
      [ -e "$src" ] || continue
      src=${src#"$ROOT"/}
      [[ $src == "$ONLY"* ]] && files+=("$src")
    done
  done
  echo "Compiling ${#files[@]} files for Windows with $(basename "$CXX") (C++20, -Werror, syntax only)"
  echo "Stand-ins: Linux headers of Qt 6, OpenSSL, SQLite, ICU, nlohmann/json and CLI11."
  export CXX ROOT out POSIX_ONLY
  export FLAGS="-std=c++20 -fsyntax-only ${WARNINGS[*]} ${DEFINES[*]}"
  printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -I{} bash -c '
    src={}
    log=$out/$(echo "$src" | tr / _).log
    if [[ $src =~ $POSIX_ONLY ]]; then
      echo "skipped (POSIX side)" >"$log.result"
      exit 0
    fi
    if nice -n 10 "$CXX" $FLAGS "$@" "$ROOT/$src" >"$log" 2>&1; then
      echo compiled >"$log.result"
    else
      echo FAILED >"$log.result"
    fi' _ "${INCLUDES[@]}" "${SYSTEM[@]}"
  local compiled=0 failed=0 skipped=0
  printf '\n%-40s %s\n' "file" "result"
  for src in "${files[@]}"; do
    local log=$out/$(echo "$src" | tr / _).log
    local result
    result=$(cat "$log.result" 2>/dev/null || echo FAILED)
    printf '%-40s %s\n' "$src" "$result"
    case "$result" in
      compiled) compiled=$((compiled + 1)) ;;
      FAILED) failed=$((failed + 1)) ;;
      *) skipped=$((skipped + 1)) ;;
    esac
  done
  echo
  echo "compiled: $compiled, failed: $failed, POSIX sides skipped: $skipped"
  for src in "${files[@]}"; do
    local log=$out/$(echo "$src" | tr / _).log
    if [ "$(cat "$log.result" 2>/dev/null)" = FAILED ]; then
      echo "--- $src (first errors; all in $log)"
      grep -m 5 'error' "$log"
    fi
  done
  [ $failed -eq 0 ] || status=1
}

# wine64 and its server, as Debian's wine64 package installs them.
find_wine() {
  WINE=$(command -v wine64 || true)
  [ -z "$WINE" ] && [ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
  [ -z "$WINE" ] && WINE=$(command -v wine || true)
  WINESERVER=$(command -v wineserver || true)
  [ -z "$WINESERVER" ] && [ -x /usr/lib/wine/wineserver64 ] && WINESERVER=/usr/lib/wine/wineserver64
  export WINESERVER
  [ -n "$WINE" ] && [ -n "$WINESERVER" ]
}

# How a test gets a network of its own: a new network namespace with its loopback up.
find_namespace() {
  NETNS=()
  NETNS_NOTE=""
  if unshare -n true 2>/dev/null; then
    NETNS=(unshare -n)
  elif unshare -rn true 2>/dev/null; then
    NETNS=(unshare -rn)
  else
    NETNS_NOTE="network namespaces are not permitted here: the tests run on this machine's own network"
    return
  fi
  if ! "${NETNS[@]}" sh -c 'ip link set lo up' 2>/dev/null; then
    NETNS=()
    NETNS_NOTE="cannot bring loopback up in a network namespace (no ip command?): the tests run on this machine's own network"
  fi
}

run_part() {
  if ! find_wine; then
    echo "wine64 is missing: scripts/setup.sh --tests installs it" >&2
    status=1
    return
  fi
  find_namespace
  [ -n "$NETNS_NOTE" ] && echo "Note: $NETNS_NOTE"
  local out=$WORK/run
  mkdir -p "$out/obj"
  local tests=("$ROOT"/tests/windows/*_test.cpp)
  if [ ! -e "${tests[0]}" ]; then
    echo "no tests/windows/*_test.cpp" >&2
    status=1
    return
  fi

  # Every source once, compiled in parallel; then one static program per test.
  declare -A sources=()
  local test
  for test in "${tests[@]}"; do
    local links
    links=$(grep -m1 '^// links:' "$test" | sed 's|^// links:||')
    if [ -z "$(grep -m1 '^// links:' "$test")" ]; then
      echo "$(basename "$test") has no '// links:' line" >&2
      status=1
      return
    fi
    sources[${test#"$ROOT"/}]=1
    for s in $links; do sources[$s]=1; done
  done
  export CXX CCACHE ROOT out
  export FLAGS="-std=c++20 -O1 ${WARNINGS[*]} ${DEFINES[*]}"
  local compile_failed=0
  printf '%s\n' "${!sources[@]}" | xargs -P "$JOBS" -I{} bash -c '
    src={}
    obj=$out/obj/$(echo "$src" | tr / _).o
    nice -n 10 $CCACHE "$CXX" $FLAGS "$@" -I "$ROOT/tests/windows" -c "$ROOT/$src" -o "$obj" >"$obj.log" 2>&1 ||
      { echo "cannot compile $src:"; head -n 20 "$obj.log"; exit 1; }' _ "${INCLUDES[@]}" "${SYSTEM[@]}" ||
    compile_failed=1
  if [ $compile_failed -ne 0 ]; then
    status=1
    return
  fi

  export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Making the wine prefix $WINEPREFIX (once per build tree)"
    timeout 180 "$WINE" wineboot -i >/dev/null 2>&1
    timeout 60 "$WINESERVER" -w
  fi

  local rows=()
  for test in "${tests[@]}"; do
    local name exe objs=() links t0 rc
    name=$(basename "$test" .cpp)
    exe=$out/$name.exe
    links=$(grep -m1 '^// links:' "$test" | sed 's|^// links:||')
    objs+=("$out/obj/$(echo "${test#"$ROOT"/}" | tr / _).o")
    for s in $links; do objs+=("$out/obj/$(echo "$s" | tr / _).o"); done
    if ! nice -n 10 "$CXX" -static -o "$exe" "${objs[@]}" -lws2_32 -liphlpapi -ladvapi32 -lshell32 >"$exe.log" 2>&1; then
      echo "--- cannot link $name:"
      head -n 20 "$exe.log"
      rows+=("$name|not linked|0")
      status=1
      continue
    fi
    echo "--- $name (links:$links)"
    t0=$SECONDS
    # The wine server starts inside the namespace, where the test's sockets are made, and is
    # shut down there before the namespace goes.
    timeout -k 5 "$TEST_TIME" "${NETNS[@]}" sh -c '
      [ -n "$1" ] && ip link set lo up
      "$2" "$3"
      rc=$?
      "$4" -k 2>/dev/null
      "$4" -w 2>/dev/null
      exit $rc' _ "${NETNS[*]}" "$WINE" "$exe" "$WINESERVER"
    rc=$?
    "$WINESERVER" -k 2>/dev/null
    [ $rc -eq 124 ] && echo "$name did not end within $TEST_TIME s"
    if [ $rc -eq 0 ]; then
      rows+=("$name|passed|$((SECONDS - t0))")
    else
      rows+=("$name|FAILED ($rc)|$((SECONDS - t0))")
      status=1
    fi
  done
  printf '\n%-28s %-14s %s\n' "wine test" "result" "seconds"
  local row
  for row in "${rows[@]}"; do
    IFS='|' read -r n r s <<<"$row"
    printf '%-28s %-14s %s\n' "$n" "$r" "$s"
  done
}

for part in "${PARTS[@]}"; do
  "${part}_part"
done
echo
echo "Windows check (${PARTS[*]}): $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - START)) s"
exit $status
