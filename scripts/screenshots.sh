#!/usr/bin/env bash
# Takes the README's screenshots of the tray menu and the recording panel on a
# private X server: Xvfb, a compositing manager (for the panel's transparency)
# and an X tray along the top edge. The preview drives the panel through a
# scripted dictation on the test fakes and writes the PNGs.
#
#   scripts/screenshots.sh [build folder] [output folder]
#
# The build folder must hold a build with tests (vesperly_shell_preview).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/screenshots}
preview="$build/app/ui/tests/vesperly_shell_preview"
[[ -x "$preview" ]] || { echo "screenshots: $preview is missing; build with tests first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  # Stop exactly what this script started, last first.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{home,config,state,data,cache} && mkdir -m700 "$work/run"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
export DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb
unset XDG_CURRENT_DESKTOP QT_QPA_PLATFORMTHEME

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

xcompmgr 2>"$work/xcompmgr.log" &
pids+=($!)
trayer --edge top --align right --widthtype percent --width 100 --height 28 \
  --tint 0x2f2f33 --transparent true --alpha 0 --SetDockType true --SetPartialStrut true \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
# The tray is up once its panel window exists.
for _ in $(seq 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"panel": ("panel" "trayer")' && break
  sleep 0.1
done

mkdir -p "$out"
"$preview" "$out"
