#!/usr/bin/env bash
# Builds the ML-program text fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it.
#
#   scripts/fuzz-mil-text.sh [seconds] [extra libFuzzer flags...]
#
# Corpus: build-fuzz/corpus (seeded with the test programs); crashing inputs
# land in build-fuzz/ as crash-*; copy each into
# engine/tests/runtime/mil/fuzz-regressions/ so the unit tests keep it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-600}
shift || true
mkdir -p "$out/corpus"
sources=(
  engine/fuzz/MilTextFuzzer.cpp
  engine/runtime/mil/MilLexer.cpp engine/runtime/mil/MilParser.cpp engine/runtime/mil/MilProgram.cpp
  engine/runtime/mil/MilType.cpp engine/runtime/mil/ProgramDescription.cpp
  engine/runtime/ModelDescription.cpp engine/runtime/MultiArray.cpp engine/runtime/DataType.cpp
  engine/runtime/FeatureProvider.cpp
  engine/shared/Error.cpp
)
args=()
for s in "${sources[@]}"; do args+=("$root/$s"); done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/engine" "${args[@]}" -o "$out/mil-text-fuzzer"
# Seeds: the regression inputs and every program the tests and fixtures hold.
cp "$root"/engine/tests/runtime/mil/fuzz-regressions/* "$out/corpus/" 2>/dev/null || true
find "$root/tests/fixtures" -name model.mil 2>/dev/null | while read -r f; do
  cp "$f" "$out/corpus/$(echo "$f" | md5sum | cut -c1-16).mil"
done
cd "$out"
exec ./mil-text-fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/engine/fuzz/mil.dict" "$@" corpus
