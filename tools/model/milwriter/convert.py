"""Helpers that lower PyTorch operations to MIL the way the open-source converter's
PyTorch frontend does (coremltools/converters/mil/frontend/torch/ops.py), on top
of `program.Function`.

Weights are plain constants here; compression is a separate pass over the
finished function (compress.py), as in the converter's optimisation API.
"""

import math
from typing import Dict, Optional, Sequence

import numpy as np

from .program import Function, Var


class Weights:
    """Float weights by their PyTorch state_dict name, plus weight matrices that already
    come quantised (8-bit values and per-row scales, from our own compiled format)."""

    def __init__(self, arrays: Dict[str, np.ndarray], int8: Optional[Dict[str, tuple]] = None):
        self.arrays = {k: np.asarray(v) for k, v in arrays.items()}
        self.int8 = dict(int8 or {})

    def __contains__(self, name):
        return name in self.arrays or name in self.int8

    def get(self, name: str) -> np.ndarray:
        if name in self.int8:
            q, scale = self.int8[name]
            return q.astype(np.float64) * scale.astype(np.float64).reshape((-1,) + (1,) * (q.ndim - 1))
        return self.arrays[name].astype(np.float64)


def const_name(path: str) -> str:
    return path.replace(".", "_")


class Converter:
    """Builds one function; every helper is the lowering of one PyTorch operation."""

    def __init__(self, fn: Function, weights: Weights):
        self.f = fn
        self.weights = weights

    # -- constants ---------------------------------------------------------------------

    def weight(self, path: str, value: Optional[np.ndarray] = None, shape: Optional[Sequence[int]] = None) -> Var:
        """A parameter as the converter stores it: <path with _>_to_fp16 in fp16 precision.
        `value` overrides the stored weights (folded parameters); `shape` reshapes them.
        The variable remembers where it came from, for the compression pass."""
        array = self.weights.get(path) if value is None else np.asarray(value, dtype=np.float64)
        if shape is not None:
            array = array.reshape(shape)
        dtype = self.f.float_type
        name = const_name(path) + ("_to_fp16" if dtype == "fp16" else "")
        var = self.f.const(array, dtype, name=name)
        if value is None:
            var.source = path
        return var

    def fconst(self, value, name: Optional[str] = None) -> Var:
        """A small floating-point constant in the compute precision (var_N_to_fp16)."""
        dtype = self.f.float_type
        if name is None:
            name = self.f.anonymous() + ("_to_fp16" if dtype == "fp16" else "")
        return self.f.const(value, dtype, name=name)

    def iconst(self, value, name: Optional[str] = None) -> Var:
        return self.f.const(value, "int32", name=name)

    # -- element-wise ----------------------------------------------------------------------

    def binary(self, op: str, x: Var, y: Var, name: Optional[str] = None) -> Var:
        return self.f.op(op, name, x=x, y=y)

    def unary(self, op: str, x: Var, name: Optional[str] = None, **params) -> Var:
        return self.f.op(op, name, x=x, params=params or None)

    def cast(self, x: Var, dtype: str, name: Optional[str] = None) -> Var:
        base = name or self.f.anonymous()
        return self.f.op("cast", base, x=x, params={"dtype": (dtype, "string")})

    def mask_as_float(self, mask: Var) -> Var:
        """A bool mask multiplied into a float tensor: PyTorch promotes it, the converter casts."""
        return self.cast(mask, self.f.float_type)

    def select(self, cond: Var, a: Var, b: Var, name: Optional[str] = None) -> Var:
        return self.f.op("select", name, cond=cond, a=a, b=b)

    # -- layout ------------------------------------------------------------------------------

    def transpose(self, x: Var, perm: Sequence[int], name: Optional[str] = None) -> Var:
        return self.f.op("transpose", name, x=x, params={"perm": (list(perm), "int32")})

    def reshape(self, x: Var, shape: Sequence[int], name: Optional[str] = None) -> Var:
        return self.f.op("reshape", name, x=x, params={"shape": (list(shape), "int32")})

    def expand_dims(self, x: Var, axes: Sequence[int], name: Optional[str] = None) -> Var:
        return self.f.op("expand_dims", name, x=x, params={"axes": (list(axes), "int32")})

    def squeeze(self, x: Var, axes: Sequence[int], name: Optional[str] = None) -> Var:
        return self.f.op("squeeze", name, x=x, params={"axes": (list(axes), "int32")})

    def slice(self, x: Var, begin, end, end_mask=None, begin_mask=None, stride=None, squeeze_mask=None,
              name: Optional[str] = None) -> Var:
        """x[...] with begin/end per axis; the frontend always gives begin, end, end_mask (and
        stride, squeeze_mask when they are not trivial)."""
        rank = len(begin)
        params = {"begin": (list(begin), "int32"), "end": (list(end), "int32")}
        if begin_mask is not None:
            params["begin_mask"] = (list(begin_mask), "bool")
        params["end_mask"] = (list(end_mask) if end_mask is not None else [False] * rank, "bool")
        if stride is not None:
            params["stride"] = (list(stride), "int32")
        if squeeze_mask is not None:
            params["squeeze_mask"] = (list(squeeze_mask), "bool")
        return self.f.op("slice_by_index", name, x=x, params=params)

    # -- layers ------------------------------------------------------------------------------

    def linear(self, x: Var, path: str, name: Optional[str] = None, bias: bool = True) -> Var:
        weight = self.weight(path + ".weight")
        inputs = {"x": x, "weight": weight}
        if bias:
            inputs["bias"] = self.weight(path + ".bias")
        return self.f.op("linear", name, **inputs)

    def conv(self, x: Var, weight: Var, bias: Optional[Var], *, strides, pad, groups=1, dilations=None,
             name: Optional[str] = None) -> Var:
        """Convolution with explicit padding (pad_type "custom"), as the frontend lowers a
        PyTorch Conv1d/Conv2d; `pad` holds (begin, end) per spatial axis, flattened."""
        spatial = len(strides)
        params = {
            "dilations": (list(dilations or [1] * spatial), "int32"),
            "groups": (groups, "int32"),
            "pad": (list(pad), "int32"),
            "pad_type": ("custom" if any(pad) else "valid", "string"),
            "strides": (list(strides), "int32"),
        }
        inputs = {"x": x, "weight": weight}
        if bias is not None:
            inputs["bias"] = bias
        return self.f.op("conv", name, params=params, **inputs)

    def layer_norm(self, x: Var, path: str, eps: float, axes=(-1,), shape=None, name: Optional[str] = None) -> Var:
        gamma = self.weight(path + ".weight", shape=shape)
        beta = self.weight(path + ".bias", shape=shape)
        return self.f.op("layer_norm", name, x=x, gamma=gamma, beta=beta,
                         params={"axes": (list(axes), "int32"), "epsilon": (eps, self.f.float_type)})

    def softmax(self, x: Var, axis: int, name: Optional[str] = None) -> Var:
        return self.f.op("softmax", name, x=x, params={"axis": (axis, "int32")})

    def matmul(self, x: Var, y: Var, transpose_x=False, transpose_y=False, name: Optional[str] = None) -> Var:
        return self.f.op("matmul", name, x=x, y=y, params={"transpose_x": (transpose_x, "bool"),
                                                          "transpose_y": (transpose_y, "bool")})

    def glu(self, x: Var, axis: int, name: str) -> Var:
        first, second = self.f.op("split", name + "_split", x=x,
                                  params={"axis": (axis, "int32"), "num_splits": (2, "int32")})
        gate = self.unary("sigmoid", second, name=name + "_split_1_sigmoid")
        return self.binary("mul", first, gate, name=name)

    def reduce(self, op: str, x: Var, axes, keep_dims: bool, name: Optional[str] = None) -> Var:
        return self.f.op(op, name, x=x, params={"axes": (list(axes), "int32"), "keep_dims": (keep_dims, "bool")})

    def argmax(self, x: Var, axis: int, keep_dims=False, name: Optional[str] = None) -> Var:
        return self.f.op("reduce_argmax", name, x=x, params={"axis": (axis, "int32"), "keep_dims": (keep_dims, "bool")})

    def arange_mask(self, frames, length: Var, name: str) -> Var:
        """torch.arange(frames)[None, :] < length[:, None]: [1, frames] bool. `frames` is a
        number (the range folds into a constant) or an int32 scalar variable."""
        if isinstance(frames, Var):
            positions = self.f.op("range_1d", name + "_range", params={"start": (0, "int32"), "step": (1, "int32")},
                                  end=frames)
        else:
            positions = self.iconst(np.arange(frames), name=name + "_range")
        positions = self.expand_dims(positions, [0])
        limit = self.expand_dims(length, [1])
        return self.f.op("less", name, x=positions, y=limit)


def fold_batch_norm(weight, bias, gamma, beta, mean, var, eps):
    """Conv + eval-mode batch norm as one convolution (the converter's fuse_conv_batchnorm)."""
    scale = gamma / np.sqrt(var + eps)
    shape = (-1,) + (1,) * (weight.ndim - 1)
    return weight * scale.reshape(shape), (bias - mean) * scale + beta


def relative_positions(frames: int, d_model: int) -> np.ndarray:
    """Sinusoidal encodings of relative positions T-1 ... -(T-1): [2T-1, d_model] (the reference's)."""
    pos = np.arange(frames - 1, -frames, -1, dtype=np.float64)
    freq = np.exp(np.arange(0, d_model, 2, dtype=np.float64) * (-math.log(10000.0) / d_model))
    angles = pos[:, None] * freq[None, :]
    pe = np.zeros((2 * frames - 1, d_model))
    pe[:, 0::2] = np.sin(angles)
    pe[:, 1::2] = np.cos(angles)
    return pe
