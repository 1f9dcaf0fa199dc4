"""Arrays in our compiled-model format with kind "fixture" (docs/model-format.md), numpy only:
how golden cases are stored for the C++ tests (runtime/CompiledModelFormat.h reads them)."""

import json
import os
from typing import Dict

import numpy as np

MAGIC = b"TSRWGT01"
ALIGNMENT = 64
_TYPES = {np.dtype(np.float32): "float32", np.dtype(np.int32): "int32"}


def write_fixture(directory: str, arrays: Dict[str, np.ndarray], note: str) -> None:
    """Floats are stored as float32, integers and booleans as int32."""
    os.makedirs(directory, exist_ok=True)
    table = []
    with open(os.path.join(directory, "coremldata.bin"), "wb") as f:
        f.write(MAGIC + bytes(ALIGNMENT - len(MAGIC)))
        offset = ALIGNMENT
        for name, value in arrays.items():
            a = np.asarray(value)
            a = a.astype(np.float32) if a.dtype.kind == "f" else a.astype(np.int32)
            data = np.ascontiguousarray(a).astype(a.dtype.newbyteorder("<")).tobytes()
            f.write(data + bytes(-len(data) % ALIGNMENT))
            table.append({"name": name, "type": _TYPES[a.dtype], "shape": list(a.shape), "offset": offset,
                          "bytes": len(data)})
            offset += len(data) + (-len(data) % ALIGNMENT)
    description = {"format": "tessarine-compiled-model", "formatVersion": 1, "kind": "fixture",
                   "hyperParameters": {"note": note}, "inputs": [], "outputs": [], "metadata": {},
                   "weights": {"file": "coremldata.bin", "bytes": offset}, "tensors": table}
    with open(os.path.join(directory, "model.json"), "w") as f:
        json.dump(description, f, indent=2)
        f.write("\n")


def read_fixture(directory: str) -> Dict[str, np.ndarray]:
    with open(os.path.join(directory, "model.json")) as f:
        description = json.load(f)
    blob = open(os.path.join(directory, "coremldata.bin"), "rb").read()
    out = {}
    for t in description["tensors"]:
        dtype = {"float32": "<f4", "int32": "<i4"}[t["type"]]
        out[t["name"]] = np.frombuffer(blob[t["offset"]:t["offset"] + t["bytes"]], dtype=dtype).reshape(t["shape"])
    return out

