#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, skipping what is already there.
# Usage: scripts/install-deps.sh [--gui] [--fuzz] [--xvfb] [--chromium] [--cluster]
set -euo pipefail

pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev clang-format
      libpng-dev libssl-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev zlib1g-dev strace libjpeg-turbo-progs netpbm
      libheif-dev libopenjp2-7-dev libjxl-dev libheif-examples libopenjp2-tools libjxl-tools
      pybind11-dev python3-dev python3-numpy python3-pytest python3-pil
      help2man desktop-file-utils
      python3-venv python3-pip python3-mypy dpkg-dev lintian)
for arg in "$@"; do
  case "$arg" in
    --gui) pkgs+=(qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev fonts-dejavu-core) ;;
    --fuzz) pkgs+=(clang libclang-rt-14-dev) ;;
    --xvfb) pkgs+=(xvfb xdotool x11-apps x11-utils imagemagick openbox) ;;
    --chromium) pkgs+=(chromium imagemagick) ;;
    --cluster) pkgs+=(slurm-wlm munge) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
