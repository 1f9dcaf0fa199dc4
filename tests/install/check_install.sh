#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the installed
# programs work from there: the files a desktop install needs, a valid menu
# entry, `tessarine` answering, and the installed `vesperly` opening its
# onboarding window (QML and icons come from the program itself, not from the
# build tree, which this run hides by copying nothing else).
#
#   check_install.sh BUILD_DIR TEST_DESKTOP_RUN
set -euo pipefail
build=$1
desktop_run=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install check: $*" >&2; exit 1; }
for file in bin/vesperly bin/tessarine share/applications/app.vesperly.Vesperly.desktop \
            share/icons/hicolor/scalable/apps/app.vesperly.Vesperly.svg \
            share/icons/hicolor/22x22/apps/app.vesperly.Vesperly.png \
            share/vesperly/help/synthetic-input.html \
            share/vesperly/models/corvel-tdt-0.6b-v3/corvel_vocab.json \
            share/vesperly/models/corvel-tdt-0.6b-v3/Encoder.mlmodelc/coremldata.bin; do
  [[ -e "$prefix/$file" ]] || fail "missing $file"
done
desktop-file-validate "$prefix/share/applications/app.vesperly.Vesperly.desktop" || fail "invalid menu entry"
"$prefix/bin/tessarine" --version | grep -q . || fail "tessarine --version printed nothing"

# The installed application, run from a folder outside the source and build
# trees, in a private desktop with no model: it must come up and show onboarding.
cd "$prefix"
"$desktop_run" -- bash -c '
  "$0" 2>"$VESPERLY_TEST_DESKTOP/vesperly.err" &
  app=$!
  for _ in $(seq 120); do
    if xwininfo -root -tree | grep -q "\"Welcome to Vesperly\""; then
      kill "$app"; wait "$app" 2>/dev/null
      exit 0
    fi
    kill -0 "$app" 2>/dev/null || break
    sleep 0.5
  done
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
  echo "no onboarding window from the installed vesperly; it said:" >&2
  cat "$VESPERLY_TEST_DESKTOP/vesperly.err" >&2
  exit 1' "$prefix/bin/vesperly" || fail "the installed vesperly did not show its onboarding window"
echo "install check: ok ($prefix)"
