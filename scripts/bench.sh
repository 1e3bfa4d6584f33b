#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test run). Each prints ratios against the
# unavoidable work or a well-known tool measured in the same run. Installs what the whole-check
# and the store benchmarks compare against (nginx, curl, openssl) besides the test packages.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh store      only those whose name holds "store"
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
for p in nginx curl openssl; do
  if ! command -v "$p" >/dev/null; then
    as_root=()
    [ "$(id -u)" -ne 0 ] && as_root=(sudo)
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends nginx curl openssl
    break
  fi
done

build_dir=${BUILD_DIR:-build/bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_BENCH=ON >/dev/null
cmake --build "$build_dir"
for bench in "$build_dir"/bench/vo_bench_*; do
  case "$bench" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$bench")"
  "$bench"
done
