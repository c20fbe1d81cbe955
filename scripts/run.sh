#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Vantoril and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --gui
cmake --preset default >/dev/null
# Only the window and what it links: the tests and benchmarks are built by scripts/test.sh.
cmake --build --preset default --target vantoril
exec build/default/arprog/vantoril "$@"
