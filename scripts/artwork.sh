#!/usr/bin/env bash
# Remakes the launcher page's stand-in artwork, ui/logo.webp and ui/bg.webp, with the generator in
# tools/artwork (drawn from code, encoded with libwebp). Replace the two files with the product's
# own art of the same formats and sizes to ship it instead.
#   scripts/artwork.sh            build folder: build/test
#   BUILD_DIR=... scripts/artwork.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build_dir=${BUILD_DIR:-build/test}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target vo_artwork
"$build_dir/tools/artwork/vo_artwork" ui
