#!/usr/bin/env bash
# The whole test run: installs what is missing, checks the formatting, configures and builds the
# test build (warnings as errors) and runs every test, window tests under Xvfb included.
#   scripts/test.sh            build folder: build/test
#   BUILD_DIR=... scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "== format"
mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp' | grep -v '^build')
clang-format --dry-run --Werror "${sources[@]}"

build_dir=${BUILD_DIR:-build/test}
echo "== build ($build_dir)"
# The code model for the layer check comes from CMake's file API, asked for before configuring.
mkdir -p "$build_dir/.cmake/api/v1/query" && touch "$build_dir/.cmake/api/v1/query/codemodel-v2"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVO_WERROR=ON >/dev/null

echo "== layers"
python3 scripts/check_layers.py "$build_dir"

cmake --build "$build_dir"

echo "== tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600

# The concurrency tests once more, under ThreadSanitizer: the store, the HTTP client, the HD
# downloader, and the shell's pools and main-thread marshalling (on the fake; the GTK window tests
# do not run here).
tsan_dir=${TSAN_BUILD_DIR:-build/tsan}
echo "== concurrency tests under ThreadSanitizer ($tsan_dir)"
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVO_WERROR=ON \
  -DVO_SANITIZE=thread >/dev/null
cmake --build "$tsan_dir" --target store_test net_test hd_test shell_test
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$tsan_dir" --output-on-failure -R 'Concurrent' \
  --timeout 300
