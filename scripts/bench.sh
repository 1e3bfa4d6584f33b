#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test run). Each prints ratios against the
# unavoidable work or a well-known tool measured in the same run. Installs what the whole-check
# benchmark compares against (nginx, curl) and the catalog benchmark's JSON peer (simdjson)
# besides the test packages.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh store      only those whose name holds "store"
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
for p in nginx curl; do
  if ! command -v "$p" >/dev/null; then
    as_root=()
    [ "$(id -u)" -ne 0 ] && as_root=(sudo)
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends nginx curl
    break
  fi
done

if ! dpkg-query -W -f='${Status}' libsimdjson-dev 2>/dev/null | grep -q '^install ok installed$'; then
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    libsimdjson-dev
fi

build_dir=${BUILD_DIR:-build/bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_BENCH=ON >/dev/null
cmake --build "$build_dir"
for bench in "$build_dir"/bench/vo_bench_*; do
  case "$bench" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$bench")"
  "$bench"
done
