#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Vesperly and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VESPERLY_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPERLY_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

"$build/tools/tessarine/tessarine" --version
