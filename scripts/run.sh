#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Vesperly and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VESPERLY_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPERLY_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

# The bundled demo model is the default until the user chooses the full-size
# set: it is installed only when the cache folder does not exist at all, so an
# emptied folder (waiting for the full download) is left alone.
models="${XDG_DATA_HOME:-$HOME/.local/share}/Tessarine/Models/corvel-tdt-0.6b-v3"
if [[ ! -e "$models" && -e "$root/models/corvel-demo/corvel_vocab.json" ]]; then
  mkdir -p "$models"
  cp -R "$root/models/corvel-demo/." "$models/"
  echo "run: installed the demo speech model in $models"
fi

"$build/tools/tessarine/tessarine" --version
