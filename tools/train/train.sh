#!/usr/bin/env bash
# Runs train.py niced in the background-friendly way the shared build machine
# needs: jemalloc keeps freed memory mapped (fresh pages are expensive in a VM
# and torch allocates large activations every step).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
if [[ -e $jemalloc ]]; then
  export LD_PRELOAD=$jemalloc
  export MALLOC_CONF="retain:true,dirty_decay_ms:-1,muzzy_decay_ms:-1,thp:always"
fi
exec nice -n 10 /usr/bin/python3 "$here/train.py" "$@"
