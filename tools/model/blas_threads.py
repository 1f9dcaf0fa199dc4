"""The BLAS library this process loaded, and a limit on its threads.

torch.set_num_threads reaches torch's own thread pool but not OpenBLAS, which
Debian's torch (built without MKL) and numpy call for float32 products:
OpenBLAS starts one thread per core of the machine in every process, so on a
machine with many cores a process asked to use two threads uses them all.
Needs no torch: it looks at the libraries mapped into the process.
"""

from __future__ import annotations

import ctypes
import os


def loaded_blas() -> list[str]:
    """Paths of the BLAS libraries mapped into this process (empty if none yet)."""
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "/" in line}
    return sorted(p for p in paths if "blas" in os.path.basename(p))


def limit_blas_threads(n: int) -> list[str]:
    """Holds every loaded OpenBLAS to `n` threads; returns the libraries it set."""
    done = []
    for path in loaded_blas():
        try:
            lib = ctypes.CDLL(path)
        except OSError:
            continue
        if hasattr(lib, "openblas_set_num_threads"):
            lib.openblas_set_num_threads(int(n))
            done.append(path)
    return done
