#!/usr/bin/env bash
# The demo: builds the launcher, makes a small release of demo content with this build's demo
# deployment (the demo game of scripts/demo_game and some filler), serves it and a small news and
# status site from a local patch server on 127.0.0.1, and starts the launcher on them. The
# launcher checks on start: it downloads and verifies the base packs into build/demo/demo/install
# and shows its progress; then the HD
# downloader fetches the HD group at 0.4 MB/s, so that for about 40 s PLAY shows the demo map
# without its HD entry (and with it once the group is complete). PLAY opens the demo game from the
# store. Close the window to end the demo.
#
# Without a display ($DISPLAY unset) it runs in test mode in a virtual display for a few seconds,
# presses PLAY once the check is ready, and prints the launcher's test log instead.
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
cp -R scripts/demo_game/. "$demo/plain/"
head -c 3000000 /dev/urandom >"$demo/plain/assets/world.bin"
head -c 16000000 /dev/urandom >"$demo/plain/hd/sharp/textures.bin"
# Map 1002's HD background is in the group "sharp": until it is downloaded, the content server
# serves the map without its HD entry.
"$build_dir/tests/vo_release" "$demo/plain" "$demo/release" --groups --packs 2 \
  --map 1002=sharp >/dev/null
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
# The HD group comes slowly enough to see a map served without its HD entry; the demo deployment
# publishes no launcher updates.
export VO_HD_RATE=0.4 VO_NO_SELF_UPDATE=
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache
if [ -n "${DISPLAY:-}" ]; then
  "$build_dir/app/launcher/velmo-launcher"
else
  log=$demo/test.log
  rm -f "$log"
  # PLAY once the page's check is ready, as a player would press it (again after a refusal).
  script=$demo/test-script.txt
  cat >"$script" <<'EOF'
2 main const vo = window.__VO__; const go = () => { if (window.played) return; window.played = true; vo.invoke('play', {}).catch(() => { window.played = false; }); }; vo.listen('patch', (p) => { if (p.phase === 'ready') go(); }); vo.invoke('info', {}).then((i) => { if (i.seq > 0) go(); });
EOF
  VO_TEST= VO_TEST_LOG=$log VO_TEST_SCRIPT=$script GDK_BACKEND=x11 timeout 15 xvfb-run -a \
    "$build_dir/app/launcher/velmo-launcher" || true
  cat "$log"
fi
