#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: packages already
# present are left alone, and apt-get runs only when something is missing. Needs root (or sudo).
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang clang-format
  # libraries
  libssl-dev libdeflate-dev libtbb-dev nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  # the launcher page's stand-in artwork (tools/artwork)
  libwebp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 minisign openssl xvfb xauth libx11-dev
  # the install's desktop entry is checked with desktop-file-validate
  desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
