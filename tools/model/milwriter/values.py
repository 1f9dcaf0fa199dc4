"""Element types of ML programs and how their values are spelt in program text.

Type names are those of the MIL type system ("fp16", "int32", "uint4", ...).
Two spellings of the text exist in compiled models: older compilers write
every scalar as a rank-0 tensor (`tensor<int32, []>(1)`,
`tensor<string, []>("x")`) under `program(1.0)`; newer ones write bare scalar
types (`int32(1)`, `string("x")`) under `program(1.3)`. Floating-point values
are written in C's hexadecimal form (`0x1.8p+1`).
"""

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np


@dataclass(frozen=True)
class ElementType:
    name: str
    bits: int
    numpy: Optional[type]      # how values are held in numpy (sub-byte types widen to a byte)
    blob_code: Optional[int]   # data type code in blob storage; None: never stored in a blob
    is_float: bool = False
    is_int: bool = False


_TYPES = [
    ElementType("fp16", 16, np.float16, 1, is_float=True),
    ElementType("fp32", 32, np.float32, 2, is_float=True),
    ElementType("fp64", 64, np.float64, None, is_float=True),
    ElementType("uint8", 8, np.uint8, 3, is_int=True),
    ElementType("int8", 8, np.int8, 4, is_int=True),
    ElementType("bf16", 16, None, 5, is_float=True),
    ElementType("int16", 16, np.int16, 6, is_int=True),
    ElementType("uint16", 16, np.uint16, 7, is_int=True),
    ElementType("int4", 4, np.int8, 8, is_int=True),
    ElementType("uint1", 1, np.uint8, 9, is_int=True),
    ElementType("uint2", 2, np.uint8, 10, is_int=True),
    ElementType("uint4", 4, np.uint8, 11, is_int=True),
    ElementType("uint3", 3, np.uint8, 12, is_int=True),
    ElementType("uint6", 6, np.uint8, 13, is_int=True),
    ElementType("int32", 32, np.int32, 14, is_int=True),
    ElementType("uint32", 32, np.uint32, 15, is_int=True),
    ElementType("int64", 64, np.int64, None, is_int=True),
    ElementType("uint64", 64, np.uint64, None, is_int=True),
    ElementType("bool", 8, np.bool_, None),
    ElementType("string", 0, None, None),
]
TYPES = {t.name: t for t in _TYPES}


def element(name: str) -> ElementType:
    try:
        return TYPES[name]
    except KeyError:
        raise ValueError(f"unknown element type {name!r}") from None


def hex_float(value: float) -> str:
    """A float as C's printf("%a") writes it: 0x1.8p+1, -0x1p-24, 0x0p+0."""
    value = float(value)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == 0.0:
        return "-0x0p+0" if math.copysign(1.0, value) < 0 else "0x0p+0"
    text = value.hex()                      # e.g. -0x1.8000000000000p+1
    sign = "-" if text.startswith("-") else ""
    mantissa, exponent = text.lstrip("-")[2:].split("p")
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    return f"{sign}0x{mantissa}p{exponent}"


def shape_text(shape: Sequence[Optional[int]]) -> str:
    return "[" + ", ".join("?" if d is None else str(int(d)) for d in shape) + "]"


class Dialect:
    """How one compiler generation spells types and literals."""

    def __init__(self, version: str):
        if version not in ("1.0", "1.3"):
            raise ValueError("program text version must be 1.0 or 1.3")
        self.version = version
        self.bare_scalars = version == "1.3"

    def type_text(self, dtype: str, shape: Optional[Sequence[Optional[int]]]) -> str:
        """`shape` None: a scalar; otherwise a tensor (rank 0 allowed)."""
        if shape is None or (len(shape) == 0 and self.bare_scalars):
            return dtype if self.bare_scalars else f"tensor<{dtype}, []>"
        return f"tensor<{dtype}, {shape_text(shape)}>"

    def scalar(self, dtype: str, value) -> str:
        return f"{self.type_text(dtype, None)}({element_text(dtype, value)})"

    def string(self, text: str) -> str:
        return self.scalar("string", text)

    def literal(self, dtype: str, value: np.ndarray, shape: Sequence[int]) -> str:
        """An immediate value: a scalar for rank 0, else a bracketed row-major list."""
        if len(shape) == 0:
            return self.scalar(dtype, np.asarray(value).reshape(()).item() if dtype != "string" else value)
        flat = np.asarray(value).reshape(-1)
        items = ", ".join(element_text(dtype, v) for v in flat)
        return f"{self.type_text(dtype, shape)}([{items}])"

    def blob(self, dtype: str, shape: Sequence[int], path: str, offset: int) -> str:
        return (f"{self.type_text(dtype, shape)}(BLOBFILE(path = {self.string(path)}, "
                f"offset = {self.scalar('uint64', offset)}))")


def element_text(dtype: str, value) -> str:
    if dtype == "string":
        escaped = str(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        return f'"{escaped}"'
    if dtype == "bool":
        return "true" if bool(value) else "false"
    t = element(dtype)
    if t.is_float:
        return hex_float(np.asarray(value, dtype=t.numpy or np.float64).item())
    return str(int(value))
