#!/usr/bin/env bash
# The whole test run: installs what is missing, checks the formatting, configures and builds the
# test build (warnings as errors) and runs every test, window tests under Xvfb included; then the
# concurrency tests under ThreadSanitizer, and the launcher closed during downloads 50 times under
# AddressSanitizer.
#   scripts/test.sh            build folders: build/test, build/tsan, build/asan
#   BUILD_DIR=... TSAN_BUILD_DIR=... ASAN_BUILD_DIR=... scripts/test.sh
#   JOBS=6 scripts/test.sh     at most 6 compile and test jobs at a time (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "== format"
mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp' | grep -v '^build')
clang-format --dry-run --Werror "${sources[@]}"

jobs=${JOBS:-$(nproc)}
build_dir=${BUILD_DIR:-build/test}
echo "== build ($build_dir)"
# The code model for the layer check comes from CMake's file API, asked for before configuring.
mkdir -p "$build_dir/.cmake/api/v1/query" && touch "$build_dir/.cmake/api/v1/query/codemodel-v2"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVO_WERROR=ON >/dev/null

echo "== layers"
python3 scripts/check_layers.py "$build_dir"

cmake --build "$build_dir" -j "$jobs"

echo "== tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600

# The concurrency tests once more, under ThreadSanitizer: every test named "Concurrent" (the
# store, the HTTP client, the HD downloader, the pack transfer's background hash, the shell's
# pools and main-thread marshalling, the thread group, the application's end, the content
# server's request threads, the catalog's load on the worker pool), the content server's
# request tests, the worker pool's and the repair's and seed import's, whose loops run on it, and
# the catalog's check of a large shard's text while its stretches are read. The GTK window
# tests do not run here.
tsan_dir=${TSAN_BUILD_DIR:-build/tsan}
echo "== concurrency tests under ThreadSanitizer ($tsan_dir)"
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVO_WERROR=ON \
  -DVO_SANITIZE=thread >/dev/null
cmake --build "$tsan_dir" -j "$jobs" --target store_test net_test hd_test patcher_test shell_test \
  base_test launcher_test game_test vopack_catalog_test
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" \
  -R 'Concurrent|^SchemeServer\.|^WorkerPool\.|^RepairTest\.|^SeedImportTest\.|^CatalogTest\.ALargeShard' --timeout 300

# The launcher closed through X11 at random moments of its downloads, 50 times, built with
# AddressSanitizer; the end of each process is widened by a preloaded library.
asan_dir=${ASAN_BUILD_DIR:-build/asan}
echo "== closing the launcher during downloads under AddressSanitizer ($asan_dir)"
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVO_WERROR=ON \
  -DVO_SANITIZE=address >/dev/null
cmake --build "$asan_dir" -j "$jobs" --target velmo-launcher vo_release vo_x11_close vo_slow_exit
python3 tests/close_during_download_test.py --launcher "$asan_dir/app/launcher/velmo-launcher" \
  --release-tool "$asan_dir/tests/vo_release" --close-tool "$asan_dir/tests/vo_x11_close" \
  --slow-exit "$asan_dir/tests/libvo_slow_exit.so" --runs 50 --jobs 6
