#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Vantoril and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --gui
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/arprog/vantoril "$@"
