#!/usr/bin/env bash
# The demo of the whole launcher. Builds it, makes a demo release with this build's demo
# deployment (the demo game of scripts/demo_game, some filler and an HD group), serves the release
# and the news and status documents of scripts/demo_site from the fake patch server on 127.0.0.1,
# and starts the launcher on them, in fresh folders under the build folder.
#
# With a display: the launcher window checks on start, downloading and verifying the base packs
# into <build>/demo/install with its progress shown (the server sends them slowly enough to see),
# shows the news and the server status, and PLAY opens the demo game from the store. The HD
# downloader then fetches the HD group at 0.4 MB/s: for about 40 s the demo map is served without
# its HD entry, and with it once the group is complete. Close the window to end the demo.
#
# Without a display ($DISPLAY unset): the same in test mode in a virtual display, driven by a short
# test script that presses PLAY and closes the windows again; a snapshot of each visible window is
# written to a folder that it prints, and then it prints the launcher's test log.
#   scripts/demo.sh                 build folder: build/demo
#   BUILD_DIR=... scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build_dir=${BUILD_DIR:-build/demo}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target velmo-launcher vo_release

demo=$(cd "$build_dir" && pwd)/demo
# Every run starts from nothing: a fresh release, an empty install folder, no settings.
rm -rf "$demo"
mkdir -p "$demo/plain/assets" "$demo/plain/hd/sharp" "$demo/run"
cp -R scripts/demo_game/. "$demo/plain/"
head -c 6000000 /dev/urandom >"$demo/plain/assets/world.bin"
head -c 16000000 /dev/urandom >"$demo/plain/hd/sharp/textures.bin"
# Map 1002's HD background is in the group "sharp": until it is downloaded, the content server
# serves the map without its HD entry.
"$build_dir/tests/vo_release" "$demo/plain" "$demo/release" --groups --packs 2 \
  --map 1002=sharp >/dev/null

# The base packs trickle out at about 1.6 MB/s, so that the check's progress can be seen.
cat >"$demo/rules.json" <<'RULES'
[{"path": "/packs/base*", "trickle": [32768, 0.02]}]
RULES
port_file=$demo/port
python3 tests/fake_patch_server.py --root "$demo/release" --mount "/site=$(pwd)/scripts/demo_site" \
  --rules "$demo/rules.json" --port-file "$port_file" --lifetime 3600 >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$port_file")"
echo "demo: patch server at $base, site $base/site, install folder $demo/install"

export VO_PATCH_BASE=$base VO_SITE=$base/site VO_INSTALL_DIR=$demo/install
export VO_CONTENT_DIR=$demo/no-seed
# The HD group comes slowly enough to see a map served without its HD entry; the demo deployment
# publishes no launcher updates.
export VO_HD_RATE=0.4 VO_NO_SELF_UPDATE=
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache
if [ -n "${DISPLAY:-}" ]; then
  "$build_dir/app/launcher/velmo-launcher"
  exit 0
fi

# A runtime folder of its own: a launcher that the user may be running does not take this one
# over as its second start.
export XDG_RUNTIME_DIR=$demo/run
chmod 700 "$demo/run"
log=$demo/test.log
snapshots=$demo/snapshots
mkdir -p "$snapshots"
# The news and status documents as the launcher hands them to its page, into the log; PLAY at 6 s
# (or as soon as the check is ready, when it is not yet); then the game window closes (the
# launcher comes back and checks again) and the launcher window closes, which ends the run.
script=$demo/test-script.txt
cat >"$script" <<'SCRIPT'
2 main (() => { const vo = window.__VO__; vo.invoke('news', {}).then((n) => vo.invoke('test_log', {msg: 'news ' + JSON.stringify(n)})); })();
6 main (() => { const vo = window.__VO__; const play = () => vo.invoke('play', {}); vo.invoke('info', {}).then((i) => { if (i.seq > 0) play(); else vo.listen('patch', (p) => { if (p.phase === 'ready') play(); }); }); })();
20 @close game
24 @close main
SCRIPT
echo "demo: no display: test mode in a virtual display for about 25 s"
VO_TEST= VO_TEST_LOG=$log VO_TEST_SCRIPT=$script VO_SNAP=$snapshots VO_SNAP_AT=3,14 \
  GDK_BACKEND=x11 GSETTINGS_BACKEND=memory timeout 60 xvfb-run -a \
  "$build_dir/app/launcher/velmo-launcher" || true
echo "demo: snapshots in $snapshots:"
ls -1 "$snapshots"
echo "demo: the launcher's test log ($log):"
cat "$log"
