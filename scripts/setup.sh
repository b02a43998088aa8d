#!/usr/bin/env bash
# Installs the Debian packages Quillbox needs, only those that are missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache g++ clang pkg-config
  qt6-base-dev libsqlite3-dev sqlite3 libssl-dev openssl
  nlohmann-json3-dev libcli11-dev libicu-dev libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core iproute2 libclang-rt-14-dev
  nginx-light dnsutils avahi-daemon avahi-utils python3-zeroconf
)

missing=()
for p in "${PACKAGES[@]}"; do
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
