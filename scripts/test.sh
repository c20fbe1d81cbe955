#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --gui --chromium
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j "$(nproc)"
