#!/usr/bin/env bash
# Takes pictures of the onboarding window (every step, the failed download too)
# and of the settings window (every state of the update check) under a private
# Xvfb display, and writes them to docs/screenshots/.
#
#   scripts/screenshots-windows.sh [build-dir]
#
# The build folder must hold the test build (vesperly_window_preview is built
# with the tests); it defaults to ./build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
preview="$build/app/ui/windows/tests/vesperly_window_preview"
out="$root/docs/screenshots"
[[ -x $preview ]] || cmake --build "$build" -j2 --target vesperly_window_preview
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The first free display number from 90 on.
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do xdpyinfo -display ":$display" >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -m700 -p "$work/run" "$work/home"
shoot() {  # window scene
  env -i PATH="$PATH" DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/run" \
      DBUS_SESSION_BUS_ADDRESS=disabled: HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
      XDG_STATE_HOME="$work/home/.state" XDG_DATA_HOME="$work/home/.data" LANG=C.UTF-8 \
      "$preview" "$1" "$2" "$out/$1-$2.png"
  # A 256-colour palette keeps the committed pictures small.
  convert "$out/$1-$2.png" -colors 256 -strip -define png:exclude-chunk=date,time "PNG8:$out/$1-$2.png"
  echo "$out/$1-$2.png"
}

for scene in preparing downloading failed offline microphone accessibility done; do shoot onboarding "$scene"; done
for scene in unknown checking up-to-date unreachable available; do shoot settings "$scene"; done
