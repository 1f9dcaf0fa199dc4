#!/usr/bin/env bash
# Runs train.py niced, as the shared build machine needs, with jemalloc: it
# keeps freed pages for a few seconds, so the large activations of one step
# reuse the pages of the last instead of faulting in fresh ones (expensive in
# a virtual machine). Never keep them forever: memory then grows without bound.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
if [[ -e $jemalloc ]]; then
  export LD_PRELOAD=$jemalloc
  export MALLOC_CONF="dirty_decay_ms:5000,muzzy_decay_ms:0,thp:always"
fi
# train.py exits with status 3 after a checkpoint when its memory has grown
# too far (allocator fragmentation over many batch shapes): start it again.
while true; do
  status=0
  nice -n 10 /usr/bin/python3 "$here/train.py" "$@" || status=$?
  [[ $status -eq 3 ]] || exit $status
done
