#!/usr/bin/env bash
# The demo: builds the launcher, makes a small release of demo content with this build's demo
# deployment, serves it and a small news and status site from a local patch server on 127.0.0.1,
# and starts the launcher on them.
# The launcher checks on start: it downloads and verifies the base packs into
# build/demo/demo/install and shows its progress; then the HD downloader fetches the HD group at
# the default rate. Close the window to end the demo.
#
# Without a display ($DISPLAY unset) it runs in test mode in a virtual display for a few seconds
# and prints the launcher's test log instead.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/setup.sh
build_dir=${BUILD_DIR:-build/demo}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target velmo-launcher vo_release

demo=$(cd "$build_dir" && pwd)/demo
# Every run starts from nothing: a fresh release, an empty install folder, no settings.
rm -rf "$demo"
mkdir -p "$demo/plain/assets" "$demo/plain/hd/sharp"
printf '<!doctype html><title>Velmo Online</title><h1>Velmo Online</h1>\n' >"$demo/plain/oyna"
head -c 3000000 /dev/urandom >"$demo/plain/assets/world.bin"
head -c 2000000 /dev/urandom >"$demo/plain/hd/sharp/textures.bin"
"$build_dir/tests/vo_release" "$demo/plain" "$demo/release" --groups --packs 2 >/dev/null
# The site's news and server status, served beside the release (VO_SITE).
mkdir -p "$demo/site/gw/site"
printf '{"items":[{"pinned":true,"date":"2024-11-28","title":"Velmo Online demo","body":"%s"}]}\n' \
  "The launcher checks, downloads and verifies the demo release." >"$demo/site/gw/site/news.json"
printf '{"ok":true,"online":1}\n' >"$demo/site/gw/site/status.json"

port_file=$demo/port
rm -f "$port_file"
python3 tests/fake_patch_server.py --root "$demo/release" --mount "/site=$demo/site" \
  --port-file "$port_file" --lifetime 3600 >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$port_file")"
echo "demo: patch server at $base, install folder $demo/install"

export VO_PATCH_BASE=$base VO_SITE=$base/site VO_INSTALL_DIR=$demo/install
export VO_CONTENT_DIR=$demo/no-seed
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache
if [ -n "${DISPLAY:-}" ]; then
  "$build_dir/app/launcher/velmo-launcher"
else
  log=$demo/test.log
  rm -f "$log"
  VO_TEST= VO_TEST_LOG=$log GDK_BACKEND=x11 timeout 15 xvfb-run -a \
    "$build_dir/app/launcher/velmo-launcher" || true
  cat "$log"
fi
