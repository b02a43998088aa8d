#!/usr/bin/env bash
# Builds the Debian package from this tree: a release build without sanitizers in its own
# folder, cpack with dependencies computed by dpkg-shlibdeps, then the package test on the
# result. Prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
BUILD=${QUILLBOX_PACKAGE_BUILD:-build/package}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILLBOX_SANITIZE=OFF -DQUILLBOX_TESTS=OFF -DQUILLBOX_BENCH=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
rm -f "$BUILD"/package/quillbox_*.deb
(cd "$BUILD" && cpack)
deb=$(ls "$BUILD"/package/quillbox_*.deb)
# The version the package and both programs must carry: the CMake project's.
version=$(sed -n 's/^project(Quillbox VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
QB_BUILD_DIR="$PWD/$BUILD" QB_SOURCE_DIR="$PWD" QB_VERSION="$version" QB_DEB="$PWD/$deb" \
  /usr/bin/python3 tests/packaging/package_test.py -v
echo "$deb"
