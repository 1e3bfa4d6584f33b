#!/usr/bin/env bash
# Makes the pictures of the launcher page shown in the README, docs/launcher-en.png and
# docs/launcher-tr.png: the page (the embedded ui/ files) in the page runner on our GTK shell,
# 900 x 560, in a virtual X display, with a canned `info` reply, canned news and server status
# (tests/page/snapshot_news.json) and a check's download progress; each picture is the window as
# the X server shows it.
#   scripts/page_snapshots.sh            build folder: build/test
#   BUILD_DIR=... scripts/page_snapshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build_dir=${BUILD_DIR:-build/test}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target vo_page_runner
mkdir -p docs
for lang in en tr; do
  info="{\"lang\":\"$lang\",\"build\":\"2024.11.3\",\"seq\":7}"
  GDK_BACKEND=x11 GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build_dir/tests/page/vo_page_runner" --script tests/page/snapshot.js --info "$info" \
    --reply "news=$(cat tests/page/snapshot_news.json)" \
    --out docs --timeout 60 | grep -E '^(page|runner): (snapshot|error|timed out)' || true
  test -s "docs/launcher-$lang.png"
done
