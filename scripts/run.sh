#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Vesperly and runs it.
#
# On a desktop it starts Vesperly. When no complete speech model set is in the
# model cache yet, the bundled demo model is served to it on 127.0.0.1 by
# `tessarine models serve` (through REGISTRY_URL), so the first launch goes
# through the real onboarding download; a set already in the cache, or a
# REGISTRY_URL you set yourself, is used as it is.
#
# Without a display it transcribes the bundled sample recordings with
# `tessarine transcribe` and prints the text next to what was said.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VESPERLY_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPERLY_BUILD_TESTS=OFF \
  -DVESPERLY_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vesperly tessarine_cli

tessarine="$build/tools/tessarine/tessarine"
vesperly="$build/app/vesperly/vesperly"
demo="$root/models/corvel-tdt-0.6b-v3"
cache="${XDG_DATA_HOME:-$HOME/.local/share}/Tessarine/Models/corvel-tdt-0.6b-v3"

# A model set is complete when every network and the vocabulary are there.
complete() {
  local dir=$1 name
  for name in Preprocessor Encoder Decoder JointDecisionv3; do
    [[ -f "$dir/$name.mlmodelc/coremldata.bin" ]] || return 1
  done
  [[ -f "$dir/corvel_vocab.json" ]]
}

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  models=$demo
  complete "$cache" && models=$cache
  echo "run: no display; transcribing the sample recordings in models/testset with $models"
  mapfile -t samples < <(cut -f1 "$root/models/testset/texts.tsv" | head -n 8)
  paths=()
  for sample in "${samples[@]}"; do paths+=("$root/models/testset/$sample"); done
  mapfile -t heard < <("$tessarine" transcribe --models "$models" "${paths[@]}")
  for i in "${!samples[@]}"; do
    said=$(grep -P "^${samples[$i]}\t" "$root/models/testset/texts.tsv" | cut -f3)
    printf '%s\n  said:  %s\n  heard: %s\n' "${samples[$i]}" "$said" "${heard[$i]:-}"
  done
  echo "run: a long recording (47 s, recognised in overlapping windows):"
  "$tessarine" transcribe --models "$models" "$root/models/testset/long.wav"
  exit 0
fi

mirror_pid=
out=
cleanup() {
  if [[ -n $mirror_pid ]]; then kill "$mirror_pid" 2>/dev/null || true; fi
  if [[ -n $out ]]; then rm -rf "$out"; fi
}
trap cleanup EXIT

if [[ -z "${REGISTRY_URL:-}" ]] && ! complete "$cache"; then
  # models/ is laid out as a models folder of the cache, so it is served as it is.
  out=$(mktemp -d)
  "$tessarine" models serve "$root/models" --port 0 >"$out/serve.out" 2>"$out/serve.log" &
  mirror_pid=$!
  for _ in $(seq 100); do
    grep -q '^Serving ' "$out/serve.out" 2>/dev/null && break
    sleep 0.1
  done
  url=$(sed -n 's/^Serving .* at //p' "$out/serve.out")
  [[ -n $url ]] || { echo "run: the demo model mirror did not start:" >&2; cat "$out/serve.log" >&2; exit 1; }
  export REGISTRY_URL=$url
  echo "run: serving the bundled demo model at $url; onboarding downloads it on first launch"
fi

echo "run: starting Vesperly (hold the key below Esc to dictate; quit from its tray menu)"
"$vesperly"
