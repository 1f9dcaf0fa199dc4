"""The MIL operations the writer emits: output types and reference semantics.

Each operation has `infer(args) -> [(dtype, shape)]` and `compute(args) -> [array]`.
`args` maps parameter names to `Arg`s (dtype, shape, value; value None when not
known at build time). Semantics follow the operation definitions of the
open-source Core ML conversion tools (coremltools/converters/mil/mil/ops/defs/,
per opset); the writer uses them to fold constants as a converter does and to
check a written program against the PyTorch reference.

Floating-point values are computed in float64 here: the reference of what a
program means, not of how a runtime rounds.
"""

import math
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from .values import element

Shape = Tuple[Optional[int], ...]


@dataclass
class Arg:
    dtype: str
    shape: Optional[Shape]          # None for lists (concat values) handled by callers
    value: Optional[np.ndarray] = None


@dataclass
class OpDef:
    name: str
    infer: Callable
    compute: Callable
    constexpr: bool = False


REGISTRY: Dict[str, OpDef] = {}


def register(name, infer, constexpr=False):
    def wrap(compute):
        REGISTRY[name] = OpDef(name, infer, compute, constexpr)
        return compute
    return wrap


def _v(a: Arg):
    return None if a is None else a.value


def _float(dtype):
    return element(dtype).is_float


def _numeric(value, dtype):
    """A value in the precision the reference computes in."""
    if _float(dtype):
        return np.asarray(value, dtype=np.float64)
    if dtype == "bool":
        return np.asarray(value, dtype=np.bool_)
    return np.asarray(value, dtype=np.int64)


def broadcast_shape(a: Shape, b: Shape) -> Shape:
    rank = max(len(a), len(b))
    a = (1,) * (rank - len(a)) + tuple(a)
    b = (1,) * (rank - len(b)) + tuple(b)
    out = []
    for x, y in zip(a, b):
        if x == 1:
            out.append(y)
        elif y == 1 or x == y:
            out.append(x)
        elif x is None or y is None:
            out.append(x if y is None else y)
        else:
            raise ValueError(f"shapes {a} and {b} do not broadcast")
    return tuple(out)


def _axis(axis, rank):
    axis = int(axis)
    return axis + rank if axis < 0 else axis


# ---- element-wise -----------------------------------------------------------------

_BINARY = {
    "add": np.add, "sub": np.subtract, "mul": np.multiply, "real_div": np.true_divide,
    "pow": np.power, "maximum": np.maximum, "minimum": np.minimum,
    "floor_div": np.floor_divide,
}
_COMPARE = {
    "equal": np.equal, "not_equal": np.not_equal, "less": np.less, "less_equal": np.less_equal,
    "greater": np.greater, "greater_equal": np.greater_equal,
}
_LOGICAL = {"logical_and": np.logical_and, "logical_or": np.logical_or, "logical_xor": np.logical_xor}


def _binary_infer(kind):
    def infer(args):
        shape = broadcast_shape(args["x"].shape, args["y"].shape)
        dtype = "bool" if kind in ("compare", "logical") else args["x"].dtype
        return [(dtype, shape)]
    return infer


for _name, _fn in _BINARY.items():
    def _compute(args, fn=_fn, name=_name):
        x, y = _numeric(args["x"].value, args["x"].dtype), _numeric(args["y"].value, args["y"].dtype)
        if name == "real_div" and not _float(args["x"].dtype):
            return [np.floor_divide(x, y)]
        return [fn(x, y)]
    register(_name, _binary_infer("arith"))(_compute)

for _name, _fn in _COMPARE.items():
    register(_name, _binary_infer("compare"))(
        lambda args, fn=_fn: [fn(_numeric(args["x"].value, args["x"].dtype), _numeric(args["y"].value, args["y"].dtype))])

for _name, _fn in _LOGICAL.items():
    register(_name, _binary_infer("logical"))(
        lambda args, fn=_fn: [fn(args["x"].value.astype(bool), args["y"].value.astype(bool))])


def _same(args):
    return [(args["x"].dtype, args["x"].shape)]


def _sigmoid(x):
    return 0.5 * (1.0 + np.tanh(0.5 * x))


_UNARY = {
    "relu": lambda x: np.maximum(x, 0.0),
    "sigmoid": _sigmoid,
    "silu": lambda x: x * _sigmoid(x),
    "tanh": np.tanh,
    "exp": np.exp,
    "sqrt": np.sqrt,
    "abs": np.abs,
    "square": np.square,
    "identity": lambda x: x,
}
for _name, _fn in _UNARY.items():
    register(_name, _same)(lambda args, fn=_fn: [fn(_numeric(args["x"].value, args["x"].dtype))])


@register("log", _same)
def _log(args):
    eps = float(_v(args.get("epsilon")) if args.get("epsilon") is not None else 1e-45)
    return [np.log(_numeric(args["x"].value, args["x"].dtype) + eps)]


@register("rsqrt", _same)
def _rsqrt(args):
    eps = float(_v(args.get("epsilon")) if args.get("epsilon") is not None else 1e-12)
    return [1.0 / np.sqrt(_numeric(args["x"].value, args["x"].dtype) + eps)]


@register("logical_not", _same)
def _logical_not(args):
    return [np.logical_not(args["x"].value.astype(bool))]


@register("select", lambda args: [(args["a"].dtype, broadcast_shape(broadcast_shape(
    args["cond"].shape, args["a"].shape), args["b"].shape))])
def _select(args):
    return [np.where(args["cond"].value.astype(bool), _numeric(args["a"].value, args["a"].dtype),
                     _numeric(args["b"].value, args["b"].dtype))]


@register("cast", lambda args: [(str(_v(args["dtype"])), args["x"].shape)])
def _cast(args):
    dtype = str(args["dtype"].value)
    x = args["x"].value
    if _float(dtype):
        return [np.asarray(x, dtype=np.float64)]
    if dtype == "bool":
        return [np.asarray(x) != 0]
    x = np.asarray(x)
    if x.dtype.kind == "f":
        x = np.trunc(x)  # float to integer casts round toward zero
    return [x.astype(np.int64)]


# ---- shapes and layout ---------------------------------------------------------------

@register("shape", lambda args: [("int32", (len(args["x"].shape),))])
def _shape(args):
    return [np.asarray(args["x"].value.shape, dtype=np.int64)]


def _range_infer(args):
    s, e, st = (_v(args[k]) for k in ("start", "end", "step"))
    if s is None or e is None or st is None:
        return [(args["start"].dtype, (None,))]
    return [(args["start"].dtype, (int(math.ceil((float(e) - float(s)) / float(st))),))]


@register("range_1d", _range_infer)
def _range_1d(args):
    s, e, st = (np.asarray(args[k].value).item() for k in ("start", "end", "step"))
    return [np.arange(s, e, st)]


def _fill_infer(args):
    shape = _v(args["shape"])
    dtype = args["value"].dtype
    if shape is None:
        return [(dtype, (None,) * int(args["shape"].shape[0]))]
    return [(dtype, tuple(int(d) for d in np.asarray(shape).reshape(-1)))]


@register("fill", _fill_infer)
def _fill(args):
    return [np.full(tuple(int(d) for d in args["shape"].value), np.asarray(args["value"].value).item())]


def _reshape_infer(args):
    x_shape, shape = args["x"].shape, _v(args["shape"])
    if shape is None:
        return [(args["x"].dtype, (None,) * int(args["shape"].shape[0]))]
    shape = [int(d) for d in np.asarray(shape).reshape(-1)]
    if -1 in shape and all(d is not None for d in x_shape):
        known = int(np.prod([d for d in shape if d != -1]))
        shape[shape.index(-1)] = int(np.prod(x_shape)) // max(known, 1)
    return [(args["x"].dtype, tuple(None if d == -1 else d for d in shape))]


@register("reshape", _reshape_infer)
def _reshape(args):
    return [np.reshape(args["x"].value, [int(d) for d in np.asarray(args["shape"].value).reshape(-1)])]


@register("transpose", lambda args: [(args["x"].dtype, tuple(args["x"].shape[int(p)] for p in _v(args["perm"])))])
def _transpose(args):
    return [np.transpose(args["x"].value, [int(p) for p in args["perm"].value])]


def _expand_infer(args):
    shape = list(args["x"].shape)
    rank = len(shape) + len(_v(args["axes"]))
    for a in sorted(_axis(a, rank) for a in _v(args["axes"])):
        shape.insert(a, 1)
    return [(args["x"].dtype, tuple(shape))]


@register("expand_dims", _expand_infer)
def _expand_dims(args):
    x = args["x"].value
    rank = x.ndim + len(args["axes"].value)
    for a in sorted(_axis(a, rank) for a in args["axes"].value):
        x = np.expand_dims(x, a)
    return [x]


def _squeeze_axes(args):
    shape = args["x"].shape
    if args.get("axes") is None:
        return [i for i, d in enumerate(shape) if d == 1]
    return [_axis(a, len(shape)) for a in _v(args["axes"])]


@register("squeeze", lambda args: [(args["x"].dtype, tuple(d for i, d in enumerate(args["x"].shape)
                                                           if i not in _squeeze_axes(args)))])
def _squeeze(args):
    return [np.squeeze(args["x"].value, axis=tuple(_squeeze_axes(args)))]


def _concat_infer(args):
    values = args["values"]
    axis = _axis(_v(args["axis"]), len(values[0].shape))
    shape = list(values[0].shape)
    sizes = [v.shape[axis] for v in values]
    shape[axis] = None if any(s is None for s in sizes) else sum(sizes)
    return [(values[0].dtype, tuple(shape))]


@register("concat", _concat_infer)
def _concat(args):
    values = args["values"]
    return [np.concatenate([_numeric(v.value, v.dtype) for v in values], axis=int(args["axis"].value))]


def _stack_infer(args):
    values = args["values"]
    shape = list(values[0].shape)
    shape.insert(_axis(_v(args["axis"]), len(shape) + 1), len(values))
    return [(values[0].dtype, tuple(shape))]


@register("stack", _stack_infer)
def _stack(args):
    return [np.stack([_numeric(v.value, v.dtype) for v in args["values"]], axis=int(args["axis"].value))]


def _split_sizes(args):
    x = args["x"]
    axis = _axis(_v(args["axis"]), len(x.shape))
    if args.get("split_sizes") is not None:
        return axis, [int(s) for s in _v(args["split_sizes"])]
    n = int(_v(args["num_splits"]))
    return axis, [x.shape[axis] // n] * n


def _split_infer(args):
    axis, sizes = _split_sizes(args)
    out = []
    for s in sizes:
        shape = list(args["x"].shape)
        shape[axis] = s
        out.append((args["x"].dtype, tuple(shape)))
    return out


@register("split", _split_infer)
def _split(args):
    axis, sizes = _split_sizes(args)
    return list(np.split(args["x"].value, np.cumsum(sizes)[:-1], axis=axis))


def _slice_params(args, shape):
    rank = len(shape)
    begin = [int(b) for b in _v(args["begin"])]
    end = [int(e) for e in _v(args["end"])]
    stride = [1] * rank if args.get("stride") is None else [int(s) for s in _v(args["stride"])]
    bmask = [False] * rank if args.get("begin_mask") is None else [bool(m) for m in _v(args["begin_mask"])]
    emask = [False] * rank if args.get("end_mask") is None else [bool(m) for m in _v(args["end_mask"])]
    smask = [False] * rank if args.get("squeeze_mask") is None else [bool(m) for m in _v(args["squeeze_mask"])]
    return begin, end, stride, bmask, emask, smask


def _slice_index(args, shape):
    begin, end, stride, bmask, emask, smask = _slice_params(args, shape)
    index, keep = [], []
    for i, n in enumerate(shape):
        if smask[i]:
            index.append(begin[i])
            continue
        b = None if bmask[i] else begin[i]
        e = None if emask[i] else end[i]
        index.append(slice(b, e, stride[i]))
        keep.append(i)
    return tuple(index), keep


def _slice_by_index_infer(args):
    shape = args["x"].shape
    if _v(args["begin"]) is None or _v(args["end"]) is None:
        rank = len(shape) - (0 if args.get("squeeze_mask") is None else int(np.sum(_v(args["squeeze_mask"]))))
        return [(args["x"].dtype, (None,) * rank)]
    index, _ = _slice_index(args, shape)
    out = []
    for i, n in enumerate(shape):
        if not isinstance(index[i], slice):
            continue
        out.append(None if n is None else len(range(*index[i].indices(n))))
    return [(args["x"].dtype, tuple(out))]


@register("slice_by_index", _slice_by_index_infer)
def _slice_by_index(args):
    x = args["x"].value
    index, _ = _slice_index(args, x.shape)
    return [x[index]]


def _slice_by_size_infer(args):
    size = _v(args["size"])
    shape = args["x"].shape
    if size is None:
        return [(args["x"].dtype, (None,) * len(shape))]
    return [(args["x"].dtype, tuple(shape[i] if int(s) == -1 else int(s) for i, s in enumerate(size)))]


@register("slice_by_size", _slice_by_size_infer)
def _slice_by_size(args):
    x = args["x"].value
    begin = [int(b) for b in args["begin"].value]
    size = [int(s) for s in args["size"].value]
    return [x[tuple(slice(b, None if s == -1 else b + s) for b, s in zip(begin, size))]]


def _pad_amounts(args, rank):
    pad = [int(p) for p in _v(args["pad"])]
    pairs = [(0, 0)] * (rank - len(pad) // 2) + [(pad[2 * i], pad[2 * i + 1]) for i in range(len(pad) // 2)]
    return pairs


def _pad_infer(args):
    shape = args["x"].shape
    pairs = _pad_amounts(args, len(shape))
    return [(args["x"].dtype, tuple(None if d is None else d + a + b for d, (a, b) in zip(shape, pairs)))]


@register("pad", _pad_infer)
def _pad(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    mode = "constant" if args.get("mode") is None else str(args["mode"].value)
    pairs = _pad_amounts(args, x.ndim)
    if mode == "constant":
        value = 0.0 if args.get("constant_val") is None else float(args["constant_val"].value)
        return [np.pad(x, pairs, mode="constant", constant_values=value)]
    return [np.pad(x, pairs, mode={"reflect": "reflect", "replicate": "edge"}[mode])]


def _gather_infer(args):
    x, idx = args["x"].shape, args["indices"].shape
    axis = _axis(0 if args.get("axis") is None else _v(args["axis"]), len(x))
    batch = 0 if args.get("batch_dims") is None else int(_v(args["batch_dims"]))
    return [(args["x"].dtype, tuple(x[:axis]) + tuple(idx[batch:]) + tuple(x[axis + 1:]))]


@register("gather", _gather_infer)
def _gather(args):
    x, idx = args["x"].value, np.asarray(args["indices"].value).astype(np.int64)
    axis = _axis(0 if args.get("axis") is None else args["axis"].value, x.ndim)
    if args.get("batch_dims") is not None and int(args["batch_dims"].value) != 0:
        raise NotImplementedError("gather with batch_dims")
    idx = np.where(idx < 0, idx + x.shape[axis], idx)
    return [np.take(x, idx, axis=axis)]


@register("gather_along_axis", lambda args: [(args["x"].dtype, args["indices"].shape)])
def _gather_along_axis(args):
    x, idx = args["x"].value, np.asarray(args["indices"].value).astype(np.int64)
    axis = _axis(0 if args.get("axis") is None else args["axis"].value, x.ndim)
    idx = np.where(idx < 0, idx + x.shape[axis], idx)
    return [np.take_along_axis(x, idx, axis=axis)]


# ---- linear algebra and convolution ----------------------------------------------------

@register("linear", lambda args: [(args["x"].dtype, tuple(args["x"].shape[:-1]) + (args["weight"].shape[0],))])
def _linear(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    w = _numeric(args["weight"].value, args["weight"].dtype)
    y = x @ w.T
    if args.get("bias") is not None:
        y = y + _numeric(args["bias"].value, args["bias"].dtype)
    return [y]


def _matmul_shapes(args):
    x, y = list(args["x"].shape), list(args["y"].shape)
    tx = args.get("transpose_x") is not None and bool(_v(args["transpose_x"]))
    ty = args.get("transpose_y") is not None and bool(_v(args["transpose_y"]))
    if tx:
        x[-2], x[-1] = x[-1], x[-2]
    if ty:
        y[-2], y[-1] = y[-1], y[-2]
    return x, y, tx, ty


def _matmul_infer(args):
    x, y, _, _ = _matmul_shapes(args)
    batch = broadcast_shape(tuple(x[:-2]), tuple(y[:-2]))
    return [(args["x"].dtype, batch + (x[-2], y[-1]))]


@register("matmul", _matmul_infer)
def _matmul(args):
    _, _, tx, ty = _matmul_shapes(args)
    x = _numeric(args["x"].value, args["x"].dtype)
    y = _numeric(args["y"].value, args["y"].dtype)
    if tx:
        x = np.swapaxes(x, -1, -2)
    if ty:
        y = np.swapaxes(y, -1, -2)
    return [np.matmul(x, y)]


def _conv_params(args, spatial):
    strides = [1] * spatial if args.get("strides") is None else [int(s) for s in _v(args["strides"])]
    dil = [1] * spatial if args.get("dilations") is None else [int(d) for d in _v(args["dilations"])]
    groups = 1 if args.get("groups") is None else int(_v(args["groups"]))
    pad_type = "valid" if args.get("pad_type") is None else str(_v(args["pad_type"]))
    if pad_type == "custom":
        pad = [int(p) for p in _v(args["pad"])]
        pads = [(pad[2 * i], pad[2 * i + 1]) for i in range(spatial)]
    elif pad_type == "valid":
        pads = [(0, 0)] * spatial
    else:
        raise NotImplementedError(f"pad_type {pad_type}")
    return strides, dil, groups, pads


def _conv_infer(args):
    x, w = args["x"].shape, args["weight"].shape
    spatial = len(x) - 2
    strides, dil, _, pads = _conv_params(args, spatial)
    out = [x[0], w[0]]
    for i in range(spatial):
        n = x[2 + i]
        k = (w[2 + i] - 1) * dil[i] + 1
        out.append(None if n is None else (n + pads[i][0] + pads[i][1] - k) // strides[i] + 1)
    return [(args["x"].dtype, tuple(out))]


@register("conv", _conv_infer)
def _conv(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    w = _numeric(args["weight"].value, args["weight"].dtype)
    spatial = x.ndim - 2
    strides, dil, groups, pads = _conv_params(args, spatial)
    x = np.pad(x, [(0, 0), (0, 0)] + pads)
    n, cin = x.shape[:2]
    cout, cin_g = w.shape[:2]
    out_sizes = [(x.shape[2 + i] - ((w.shape[2 + i] - 1) * dil[i] + 1)) // strides[i] + 1 for i in range(spatial)]
    y = np.zeros((n, cout) + tuple(out_sizes))
    cout_g = cout // groups
    for g in range(groups):
        xg = x[:, g * cin_g:(g + 1) * cin_g]
        wg = w[g * cout_g:(g + 1) * cout_g]
        for kidx in np.ndindex(*w.shape[2:]):
            sl = tuple(slice(kidx[i] * dil[i], kidx[i] * dil[i] + (out_sizes[i] - 1) * strides[i] + 1, strides[i])
                       for i in range(spatial))
            patch = xg[(slice(None), slice(None)) + sl]              # [n, cin_g, *out]
            y[:, g * cout_g:(g + 1) * cout_g] += np.einsum("nc...,oc->no...", patch, wg[(Ellipsis,) + kidx])
    if args.get("bias") is not None:
        y += _numeric(args["bias"].value, args["bias"].dtype).reshape((1, cout) + (1,) * spatial)
    return [y]


# ---- normalisation, softmax, reductions ---------------------------------------------------

@register("layer_norm", _same)
def _layer_norm(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    axes = tuple(_axis(a, x.ndim) for a in args["axes"].value)
    eps = 1e-5 if args.get("epsilon") is None else float(args["epsilon"].value)
    mean = x.mean(axis=axes, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    shape = [x.shape[i] if i in axes else 1 for i in range(x.ndim)]
    if args.get("gamma") is not None:
        y = y * _numeric(args["gamma"].value, "fp32").reshape(shape)
    if args.get("beta") is not None:
        y = y + _numeric(args["beta"].value, "fp32").reshape(shape)
    return [y]


@register("batch_norm", _same)
def _batch_norm(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    shape = (1, x.shape[1]) + (1,) * (x.ndim - 2)
    get = lambda k, d: d if args.get(k) is None else _numeric(args[k].value, "fp32").reshape(shape)  # noqa: E731
    eps = 1e-5 if args.get("epsilon") is None else float(args["epsilon"].value)
    y = (x - get("mean", 0.0)) / np.sqrt(get("variance", 1.0) + eps)
    return [y * get("gamma", 1.0) + get("beta", 0.0)]


@register("softmax", _same)
def _softmax(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    axis = -1 if args.get("axis") is None else int(args["axis"].value)
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return [e / e.sum(axis=axis, keepdims=True)]


def _reduce_infer(args):
    shape = args["x"].shape
    keep = args.get("keep_dims") is not None and bool(_v(args["keep_dims"]))
    axes = range(len(shape)) if args.get("axes") is None else [_axis(a, len(shape)) for a in _v(args["axes"])]
    out = [1 if i in axes else d for i, d in enumerate(shape)] if keep else \
        [d for i, d in enumerate(shape) if i not in axes]
    return [(args["x"].dtype, tuple(out))]


for _name, _fn in {"reduce_sum": np.sum, "reduce_mean": np.mean, "reduce_max": np.max,
                   "reduce_min": np.min}.items():
    def _compute(args, fn=_fn):
        x = _numeric(args["x"].value, args["x"].dtype)
        axes = None if args.get("axes") is None else tuple(int(a) for a in args["axes"].value)
        keep = args.get("keep_dims") is not None and bool(args["keep_dims"].value)
        return [fn(x, axis=axes, keepdims=keep)]
    register(_name, _reduce_infer)(_compute)


def _argmax_infer(args):
    shape = args["x"].shape
    axis = _axis(-1 if args.get("axis") is None else _v(args["axis"]), len(shape))
    keep = args.get("keep_dims") is not None and bool(_v(args["keep_dims"]))
    out = [1 if i == axis else d for i, d in enumerate(shape)] if keep else \
        [d for i, d in enumerate(shape) if i != axis]
    return [("int32", tuple(out))]


@register("reduce_argmax", _argmax_infer)
def _reduce_argmax(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    axis = -1 if args.get("axis") is None else int(args["axis"].value)
    keep = args.get("keep_dims") is not None and bool(args["keep_dims"].value)
    return [np.argmax(x, axis=axis, keepdims=keep)]  # first of equal maxima, as the op defines


def _topk_infer(args):
    shape = list(args["x"].shape)
    axis = _axis(-1 if args.get("axis") is None else _v(args["axis"]), len(shape))
    shape[axis] = int(_v(args["k"]))
    index_type = "int32" if args.get("output_indices_dtype") is None else str(_v(args["output_indices_dtype"]))
    return [(args["x"].dtype, tuple(shape)), (index_type, tuple(shape))]


@register("topk", _topk_infer)
def _topk(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    axis = -1 if args.get("axis") is None else int(args["axis"].value)
    k = int(args["k"].value)
    ascending = args.get("ascending") is not None and bool(args["ascending"].value)
    order = np.argsort(x if ascending else -x, axis=axis, kind="stable")  # ties: lower index first
    idx = np.take(order, np.arange(k), axis=axis)
    return [np.take_along_axis(x, idx, axis=axis), idx]


@register("cumsum", _same)
def _cumsum(args):
    x = _numeric(args["x"].value, args["x"].dtype)
    axis = 0 if args.get("axis") is None else int(args["axis"].value)
    exclusive = args.get("exclusive") is not None and bool(args["exclusive"].value)
    reverse = args.get("reverse") is not None and bool(args["reverse"].value)
    if reverse:
        x = np.flip(x, axis)
    y = np.cumsum(x, axis=axis)
    if exclusive:
        y = y - x
    return [np.flip(y, axis) if reverse else y]


# ---- recurrent --------------------------------------------------------------------------

def _lstm_infer(args):
    s, b, _ = args["x"].shape
    h = args["weight_hh"].shape[1]
    seq = args.get("output_sequence") is not None and bool(_v(args["output_sequence"]))
    dtype = args["x"].dtype
    return [(dtype, (s if seq else 1, b, h)), (dtype, (b, h)), (dtype, (b, h))]


@register("lstm", _lstm_infer)
def _lstm(args):
    """Gate order of weights and bias: input, forget, output, cell (i, f, o, z)."""
    x = _numeric(args["x"].value, args["x"].dtype)
    h = _numeric(args["initial_h"].value, "fp32")
    c = _numeric(args["initial_c"].value, "fp32")
    w_ih = _numeric(args["weight_ih"].value, "fp32")
    w_hh = _numeric(args["weight_hh"].value, "fp32")
    hidden = w_hh.shape[1]
    bias = np.zeros(4 * hidden) if args.get("bias") is None else _numeric(args["bias"].value, "fp32")
    for name in ("direction", "recurrent_activation", "cell_activation", "activation"):
        if args.get(name) is not None and str(args[name].value) not in ("forward", "sigmoid", "tanh"):
            raise NotImplementedError(f"lstm {name}={args[name].value}")
    outputs = []
    for t in range(x.shape[0]):
        gates = x[t] @ w_ih.T + h @ w_hh.T + bias
        i, f, o, z = (gates[:, k * hidden:(k + 1) * hidden] for k in range(4))
        c = _sigmoid(f) * c + _sigmoid(i) * np.tanh(z)
        h = _sigmoid(o) * np.tanh(c)
        outputs.append(h)
    seq = args.get("output_sequence") is not None and bool(args["output_sequence"].value)
    return [np.stack(outputs) if seq else h[None], h, c]


# ---- constants and compressed constants -----------------------------------------------------

def _affine_infer(args):
    return [(args["scale"].dtype, args["quantized_data"].shape)]


@register("constexpr_affine_dequantize", _affine_infer, constexpr=True)
def _affine(args):
    data = args["quantized_data"].value.astype(np.float64)
    axis = _axis(args["axis"].value, data.ndim)
    shape = [1] * data.ndim
    scale = np.asarray(args["scale"].value, dtype=np.float64)
    zero = np.asarray(args["zero_point"].value, dtype=np.float64)
    if scale.ndim == 1:
        shape[axis] = scale.size
        scale = scale.reshape(shape)
    if zero.ndim == 1:
        shape[axis] = zero.size
        zero = zero.reshape(shape)
    return [scale * (data - zero)]


@register("constexpr_blockwise_shift_scale", lambda args: [(args["scale"].dtype, args["data"].shape)],
          constexpr=True)
def _blockwise(args):
    data = args["data"].value.astype(np.float64)
    scale = np.asarray(args["scale"].value, dtype=np.float64)
    offset = None if args.get("offset") is None else np.asarray(args["offset"].value, dtype=np.float64)
    for axis, (d, s) in enumerate(zip(data.shape, scale.shape)):
        if d // s > 1:
            scale = np.repeat(scale, d // s, axis)
            if offset is not None:
                offset = np.repeat(offset, d // s, axis)
    if offset is not None:
        data = data - offset
    return [scale * data]


def _lut_infer(args):
    if args.get("shape") is not None:   # the iOS 16 form: packed uint8 indices and an explicit shape
        return [(args["lut"].dtype, tuple(int(d) for d in _v(args["shape"])))]
    shape = list(args["indices"].shape)
    vector = args["lut"].shape[-1]
    if vector > 1:
        shape[_axis(_v(args["vector_axis"]), len(shape))] *= vector
    return [(args["lut"].dtype, tuple(shape))]


@register("constexpr_lut_to_dense", _lut_infer, constexpr=True)
def _lut(args):
    from .blob import unpack_bits
    lut = np.asarray(args["lut"].value, dtype=np.float64)
    if args.get("shape") is not None:
        shape = [int(d) for d in args["shape"].value]
        bits = int(np.log2(lut.size))
        idx = unpack_bits(np.asarray(args["indices"].value, dtype=np.uint8).tobytes(), bits, int(np.prod(shape)))
        return [lut[idx].reshape(shape)]
    idx = np.asarray(args["indices"].value).astype(np.int64)
    if lut.shape[-1] != 1:
        raise NotImplementedError("vector palettization")
    rank = idx.ndim
    blocks = [idx.shape[i] // lut.shape[i] for i in range(rank)]
    out = np.empty(idx.shape)
    for block in np.ndindex(*lut.shape[:rank]):
        sl = tuple(slice(block[i] * blocks[i], (block[i] + 1) * blocks[i]) for i in range(rank))
        out[sl] = lut[block][:, 0][idx[sl]]
    return [out]


@register("constexpr_cast", lambda args: [(str(_v(args["output_dtype"])), args["source_val"].shape)],
          constexpr=True)
def _constexpr_cast(args):
    return [np.asarray(args["source_val"].value, dtype=np.float64)]


def infer(op_type: str, args: Dict[str, object]) -> List[Tuple[str, Shape]]:
    if op_type not in REGISTRY:
        raise KeyError(f"the writer has no definition of operation {op_type!r}")
    return REGISTRY[op_type].infer(args)


def compute(op_type: str, args: Dict[str, object]) -> List[np.ndarray]:
    return REGISTRY[op_type].compute(args)
