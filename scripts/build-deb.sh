#!/usr/bin/env bash
# Builds the Debian package vantoril_VERSION_amd64.deb from a release build of its own
# (build/deb: the window, the tool and the Python module, no tests), checks it with lintian
# where it is installed, and prints where the package is.
# Usage: scripts/build-deb.sh [OUTPUT-FOLDER]    (default build/deb/package)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --gui
out=$(realpath -m "${1:-build/deb/package}")
cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORIL_GUI=ON \
      -DVANTORIL_TESTS=OFF -DVANTORIL_BENCH=OFF -DVANTORIL_PYTHON=ON >/dev/null
cmake --build build/deb --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
mkdir -p "$out"
cpack --config build/deb/CPackConfig.cmake -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/vantoril_*_amd64.deb)
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
else
  echo "build-deb: lintian is not installed: the package is not checked" >&2
fi
echo "$deb"
