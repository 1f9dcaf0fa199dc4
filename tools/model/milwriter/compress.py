"""Weight compression as the converter's optimisation API applies it to a finished program
(coremltools/optimize/coreml/_quantization_passes.py): a floating-point `const` of rank >= 2
with more than `threshold` elements (2048 by default) becomes a compressed constant that
decompresses to the same type:

  "int8"        8-bit, one scale per output channel (axis 0), symmetric:
                iOS 16/17 constexpr_affine_dequantize (zero_point int8 zeros, axis 0);
                iOS 18 constexpr_blockwise_shift_scale with scale [C_out, 1, ...], no offset
  "int8_block"  iOS 18: 8-bit in blocks of `block` input channels (axis 1)
  "int4_block"  iOS 18: 4-bit (int4, -8...7) in blocks of `block` input channels
  "lut4"        4-bit palettisation (16 values found by k-means):
                iOS 16/17 constexpr_lut_to_dense with one table, packed uint8 indices and a
                uint32 shape; iOS 18 constexpr_lut_to_dense with uint4 indices and one table
                per group of 16 output channels

The compressed constant is named after the const (<name>_quantized, <name>_palettized).
With scope "matrices" only the weight matrices our own 8-bit format quantises are
compressed; weights that arrive already quantised (Weights.int8) keep their exact values.
"""

import re
from dataclasses import dataclass
from typing import Optional

import numpy as np

from .blob import pack_bits
from .convert import Weights
from .program import Function, Var

MODES = ("none", "int8", "int8_block", "int4_block", "lut4")

# The weight matrices of each network that our own compiled format may store in 8 bits.
MATRICES = re.compile(r"subsampling\.(pw2|pw3|out)\.weight|layers\.\d+\.(ff[12]\.linear[12]|"
                      r"attn\.linear_(q|k|v|out|pos)|conv\.pointwise[12])\.weight|output\.weight|"
                      r"lstm\.weight_(ih|hh)_l\d+|embedding\.weight|(enc|pred|out)\.weight")


@dataclass
class Compression:
    mode: str = "none"
    scope: str = "all"        # "all": every large const; "matrices": the weight matrices only
    threshold: int = 2048
    block: int = 32

    def __post_init__(self):
        if self.mode not in MODES:
            raise ValueError(f"compression must be one of {MODES}")
        if self.scope not in ("all", "matrices"):
            raise ValueError("scope must be all or matrices")


def _eligible(var: Var, c: Compression) -> bool:
    if var.dtype not in ("fp16", "fp32") or var.value is None or var.uses == 0:
        return False
    if c.scope == "matrices":
        return bool(MATRICES.fullmatch(getattr(var, "source", "") or ""))
    return var.value.ndim >= 2 and var.value.size > c.threshold


def _per_channel_int8(w: np.ndarray, levels=127):
    rows = w.reshape(w.shape[0], -1)
    peak = np.abs(rows).max(axis=1)
    scale = np.where(peak > 0, peak / levels, 1.0)
    q = np.clip(np.round(rows / scale[:, None]), -levels, levels).astype(np.int8)
    return q.reshape(w.shape), scale


def _blockwise(w: np.ndarray, block: int, levels: int, low: int):
    """Scales per block of `block` elements along axis 1: [C_out, C_in/block, 1, ...]."""
    if w.shape[1] % block:
        block = w.shape[1]
    shape = (w.shape[0], w.shape[1] // block, block) + w.shape[2:]
    groups = w.reshape(shape)
    peak = np.abs(groups).max(axis=tuple([2] + list(range(3, groups.ndim))), keepdims=True)
    scale = np.where(peak > 0, peak / levels, 1.0)
    q = np.clip(np.round(groups / scale), low, levels).reshape(w.shape)
    scale_shape = (w.shape[0], w.shape[1] // block) + (1,) * (w.ndim - 2)
    return q, scale.reshape(scale_shape)


def kmeans_1d(values: np.ndarray, k: int = 16, iterations: int = 12):
    """k centroids of 1-D data (Lloyd's algorithm from quantile starts) and each value's index."""
    v = values.reshape(-1).astype(np.float64)
    centroids = np.unique(np.quantile(v, (np.arange(k) + 0.5) / k))
    centroids = np.concatenate([centroids, np.full(k - centroids.size, centroids[-1])]) if centroids.size < k \
        else centroids
    for _ in range(iterations):
        centroids = np.sort(centroids)
        idx = np.searchsorted((centroids[1:] + centroids[:-1]) / 2, v)
        sums = np.bincount(idx, weights=v, minlength=k)
        counts = np.bincount(idx, minlength=k)
        centroids = np.where(counts > 0, sums / np.maximum(counts, 1), centroids)
    centroids = np.sort(centroids)
    idx = np.searchsorted((centroids[1:] + centroids[:-1]) / 2, v)
    return centroids, idx.reshape(values.shape)


def _native_int8(var: Var, weights: Weights):
    source = getattr(var, "source", None)
    if source is None or source not in weights.int8:
        return None
    q, scale = weights.int8[source]
    transform = getattr(var, "source_transform", None)
    if transform is not None:
        q, scale = transform(q), transform(scale)
    return q.reshape(var.shape), scale.astype(np.float64)


def compress(fn: Function, c: Compression, weights: Optional[Weights] = None) -> None:
    """Replaces eligible constants of `fn` in place by compressed ones."""
    if c.mode == "none" and not (weights and weights.int8):
        return
    ios18 = fn.opset >= "ios18"
    if c.mode in ("int8_block", "int4_block") and not ios18:
        raise ValueError(f"{c.mode} compression needs the iOS 18 opset")
    for op in fn.ops:
        if op.type != "const":
            continue
        var = op.outputs[0]
        native = _native_int8(var, weights) if weights is not None else None
        if native is None and (c.mode == "none" or not _eligible(var, c)):
            continue
        w = var.value.astype(np.float64)
        dtype = var.dtype
        base = var.name
        if native is not None or c.mode == "int8":
            q, scale = native if native is not None else _per_channel_int8(w)
            if ios18:
                _become(op, var, "constexpr_blockwise_shift_scale", base + "_quantized", inputs={
                    "data": (q.astype(np.int8), "int8"),
                    "scale": (scale.reshape((-1,) + (1,) * (q.ndim - 1)).astype(_np(dtype)), dtype)})
            else:
                _become(op, var, "constexpr_affine_dequantize", base + "_quantized", inputs={
                    "axis": (np.int32(0), "int32"),
                    "quantized_data": (q.astype(np.int8), "int8"),
                    "scale": (scale.astype(_np(dtype)), dtype),
                    "zero_point": (np.zeros(q.shape[0], dtype=np.int8), "int8")})
        elif c.mode in ("int8_block", "int4_block"):
            bits4 = c.mode == "int4_block"
            q, scale = _blockwise(w, c.block, 7 if bits4 else 127, -8 if bits4 else -127)
            _become(op, var, "constexpr_blockwise_shift_scale", base + "_quantized", inputs={
                "data": (q.astype(np.int8), "int4" if bits4 else "int8"),
                "scale": (scale.astype(_np(dtype)), dtype)})
        elif c.mode == "lut4":
            if ios18:
                group = 16 if w.shape[0] % 16 == 0 else w.shape[0]
                luts, indices = [], np.empty(w.shape, dtype=np.uint8)
                for g in range(w.shape[0] // group):
                    centroids, idx = kmeans_1d(w[g * group:(g + 1) * group])
                    luts.append(centroids)
                    indices[g * group:(g + 1) * group] = idx
                lut = np.stack(luts).reshape((w.shape[0] // group,) + (1,) * (w.ndim - 1) + (16, 1))
                _become(op, var, "constexpr_lut_to_dense", base + "_palettized", inputs={
                    "indices": (indices, "uint4"), "lut": (lut.astype(_np(dtype)), dtype)})
            else:
                centroids, idx = kmeans_1d(w)
                packed = np.frombuffer(pack_bits(idx, 4), dtype=np.uint8)
                _become(op, var, "constexpr_lut_to_dense", base + "_palettized", inputs={
                    "indices": (packed, "uint8"), "lut": (centroids.astype(_np(dtype)), dtype),
                    "shape": (np.asarray(w.shape, dtype=np.uint32), "uint32")})


def _np(dtype):
    return np.float16 if dtype == "fp16" else np.float32


def _become(op, var: Var, op_type: str, name: str, inputs):
    """Turns the const op that defines `var` into a compressed constant of the same type."""
    from . import ops as opdefs
    from .ops import Arg
    params = {k: Var(f"{name}_{k}", d, tuple(np.shape(v)), value=np.asarray(v)) for k, (v, d) in inputs.items()}
    op.type = op_type
    op.name = name
    op.inline = True
    if var.op is op and op.outputs[0] is var:
        pass
    ios18 = op_type != "constexpr_affine_dequantize" and not (op_type == "constexpr_lut_to_dense" and "shape" in params)
    if ios18:
        op.inputs, op.attributes = params, {}
    else:
        op.inputs, op.attributes = {}, params
    var.name = name
    var.value = None
    # Decompressed only when evaluated: full-size programs are written, rarely evaluated.
    var.dense = lambda: opdefs.compute(op_type, {k: Arg(p.dtype, p.shape, p.value) for k, p in params.items()})[0]
