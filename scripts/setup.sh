#!/usr/bin/env bash
# Installs the Debian packages Quillbox needs, only those that are missing.
#   scripts/setup.sh           what building and running need (./run.sh)
#   scripts/setup.sh --tests   that, and what only the tests, benchmarks and fuzzing need (./test.sh)
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache g++ pkg-config
  qt6-base-dev libsqlite3-dev libssl-dev
  nlohmann-json3-dev libcli11-dev libicu-dev fonts-dejavu-core
)

TEST_PACKAGES=(
  # unit and widget tests; command-line peers of the stores and TLS
  libgtest-dev libgmock-dev sqlite3 openssl xvfb xauth iproute2
  # fuzzing
  clang libclang-rt-14-dev
  # the benchmark's peer web server; independent mDNS peers
  nginx-light dnsutils avahi-daemon avahi-utils python3-zeroconf
  # the package test: validators, dpkg-shlibdeps, the system service's tools, lintian
  desktop-file-utils appstream dpkg-dev file systemd groff-base lintian
  # a Wayland session with Xwayland, as a Plasma desktop has it (Qt's Wayland plugin included)
  weston xwayland qt6-wayland
)

wanted=("${PACKAGES[@]}")
if [ "${1:-}" = "--tests" ]; then
  wanted+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
