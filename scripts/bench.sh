#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test run). Each prints ratios against the
# unavoidable work or a well-known tool measured in the same run. Installs the peers that the
# whole-check benchmark compares against (nginx, curl, openssl, wget2, aria2) and the catalog
# benchmark's JSON peer (simdjson) besides the test packages. The check, check memory, start and
# first-page benchmarks keep their files on tmpfs (VO_BENCH_TMPFS, default /dev/shm), so that
# the disk of a shared machine does not decide their times.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh store      only those whose name holds "store"
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# command:package of each peer
peers=(nginx:nginx curl:curl openssl:openssl wget2:wget2 aria2c:aria2)
missing=()
for peer in "${peers[@]}"; do
  command -v "${peer%%:*}" >/dev/null || missing+=("${peer#*:}")
done
dpkg-query -W -f='${Status}' libsimdjson-dev 2>/dev/null | grep -q '^install ok installed$' ||
  missing+=(libsimdjson-dev)
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build/bench}
tmpfs_dir=${VO_BENCH_TMPFS:-/dev/shm}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_BENCH=ON >/dev/null
cmake --build "$build_dir"
for bench in "$build_dir"/bench/vo_bench_*; do
  case "$bench" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$bench")"
  case "$bench" in
    */vo_bench_check | */vo_bench_check_memory | */vo_bench_start | */vo_bench_first_page)
      TMPDIR="$tmpfs_dir" "$bench" ;;
    */vo_bench_scheme_path) xvfb-run -a "$bench" ;;  # a GTK shell and a page: a display
    *) "$bench" ;;
  esac
done
