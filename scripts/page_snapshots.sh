#!/usr/bin/env bash
# Makes the pictures of the launcher page shown in the README, docs/launcher-en.png and
# docs/launcher-tr.png: the page (the embedded ui/ files) in the page runner on our GTK shell,
# 900 x 560, in a virtual X display, with a canned `info` reply, canned news and server status
# (tests/page/snapshot_news.json) and a check's download progress; each picture is the window as
# the X server shows it, taken once the page's fonts and pictures are ready (tests/page/snapshot.js).
#
# A picture replaces the committed one only when tests/page/picture_check.py finds the logo and
# PLAY in it; a picture that fails the check is made again, at most 5 times in all. (Under load
# the X server's copy of the window has lagged behind the page, and now and then WebKit leaves
# the page's logo unpainted for good: in 2 page loads of 36 here.) When no picture passes, the
# committed one stays and the script fails.
#   scripts/page_snapshots.sh            build folder: build/test
#   BUILD_DIR=... scripts/page_snapshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build_dir=${BUILD_DIR:-build/test}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target vo_page_runner
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs
for lang in en tr; do
  info="{\"lang\":\"$lang\",\"build\":\"2024.11.3\",\"seq\":7}"
  kept=
  for attempt in 1 2 3 4 5; do
    rm -f "$work"/*.png
    out=$(GDK_BACKEND=x11 GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1280x800x24" \
      "$build_dir/tests/page/vo_page_runner" --script tests/page/snapshot.js --info "$info" \
      --reply "news=$(cat tests/page/snapshot_news.json)" --out "$work" --timeout 60 || true)
    grep -E '^(page|runner): (error|timed out)' <<<"$out" || true
    record=$(sed -n 's/^page: snapshot //p' <<<"$out" | head -n 1)
    if [ -n "$record" ] && python3 tests/page/picture_check.py "$record"; then
      cp "$work/launcher-$lang.png" "docs/.launcher-$lang.png.new"
      mv "docs/.launcher-$lang.png.new" "docs/launcher-$lang.png"
      kept=1
      break
    fi
    echo "page_snapshots: the picture of the $lang page, attempt $attempt, is not kept"
  done
  if [ -z "$kept" ]; then
    echo "page_snapshots: no picture of the $lang page passed; docs/launcher-$lang.png is as it was" >&2
    exit 1
  fi
  echo "page_snapshots: docs/launcher-$lang.png"
done
