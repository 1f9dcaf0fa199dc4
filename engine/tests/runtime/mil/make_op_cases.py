#!/usr/bin/python3
"""Writes op_cases.json: one small ML program per case with its inputs and the
outputs computed independently with numpy / torch (Debian's /usr/bin/python3).

    /usr/bin/python3 engine/tests/runtime/mil/make_op_cases.py

Each case is a function body; the C++ test wraps it into a program, runs it and
compares the outputs within the case's tolerances.
"""

import json
import math
import os

import numpy as np
import torch

rng = np.random.default_rng(20240518)
cases = []

MIL_TYPES = {np.float32: "fp32", np.int32: "int32", np.bool_: "bool"}


def mil_dtype(a, dtype=None):
    if dtype:
        return dtype
    if a.dtype == np.bool_:
        return "bool"
    return "int32" if np.issubdtype(a.dtype, np.integer) else "fp32"


def shape_text(shape):
    return "[" + ", ".join(str(int(d)) for d in shape) + "]"


def ttype(a, dtype=None):
    return f"tensor<{mil_dtype(a, dtype)}, {shape_text(np.shape(a))}>"


def element(v, dtype):
    if dtype == "bool":
        return "true" if v else "false"
    if dtype in ("fp32", "fp16"):
        v = float(v)
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        if math.isnan(v):
            return "nan"
        return v.hex()
    if dtype == "string":
        return json.dumps(v)
    return str(int(v))


def lit(a, dtype=None):
    """A literal in the iOS 15-17 style."""
    a = np.asarray(a)
    dt = mil_dtype(a, dtype)
    if a.ndim == 0:
        return f"{ttype(a, dt)}({element(a.item(), dt)})"
    flat = ", ".join(element(v, dt) for v in a.reshape(-1).tolist())
    return f"{ttype(a, dt)}([{flat}])"


def s(text):
    return f'tensor<string, []>("{text}")'


def scalar(v, dtype):
    return f"tensor<{dtype}, []>({element(v, dtype)})"


def feature(name, a, dtype=None):
    a = np.asarray(a)
    dt = mil_dtype(a, dtype)
    data = a.reshape(-1).astype(np.float64).tolist()
    return {"name": name, "dtype": dt, "shape": list(a.shape), "data": data}


def case(name, body, inputs, outputs, atol=1e-5, rtol=1e-5, opset="ios17", error=None):
    """inputs: {name: array}; outputs: {name: (array, mil dtype)}"""
    cases.append({
        "name": name,
        "opset": opset,
        "body": body,
        "inputs": [feature(k, v) for k, v in inputs.items()],
        "outputs": [feature(k, v[0], v[1]) for k, v in outputs.items()],
        "atol": atol,
        "rtol": rtol,
        "error": error,
    })


def f32(*shape, lo=-2.0, hi=2.0):
    return rng.uniform(lo, hi, size=shape).astype(np.float32)


def out(name, a, dtype=None):
    return f"{ttype(a, dtype)} {name}"


# ---------------------------------------------------------------- element-wise
x = f32(2, 1, 3)
y = f32(4, 1)
for op, fn in [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("maximum", np.maximum), ("minimum", np.minimum)]:
    r = fn(x, y)
    case(f"{op}_broadcast", f"{out('r', r)} = {op}(x = x, y = y)[name = {s('r')}];", {"x": x, "y": y}, {"r": (r, "fp32")})
d = f32(2, 3, lo=0.5, hi=2.0) * np.where(rng.random((2, 3)) < 0.5, -1, 1).astype(np.float32)
case("real_div", f"{out('r', x / d)} = real_div(x = x, y = d)[name = {s('r')}];", {"x": x, "d": d}, {"r": (x / d, "fp32")})
a = np.array([7, -7, 7, -7, 0, 5], np.int32)
b = np.array([2, 2, -2, -2, 3, 1], np.int32)
case("floor_div_mod_int", f"{out('q', a)} = floor_div(x = a, y = b)[name = {s('q')}];\n{out('m', a)} = mod(x = a, y = b)[name = {s('m')}];",
     {"a": a, "b": b}, {"q": (np.floor_divide(a, b), "int32"), "m": (np.mod(a, b), "int32")})
af = a.astype(np.float32) + 0.5
bf = b.astype(np.float32)
case("floor_div_mod_float", f"{out('q', af)} = floor_div(x = a, y = b)[name = {s('q')}];\n{out('m', af)} = mod(x = a, y = b)[name = {s('m')}];",
     {"a": af, "b": bf}, {"q": (np.floor_divide(af, bf), "fp32"), "m": (np.mod(af, bf), "fp32")})
p = f32(5, lo=0.1, hi=3.0)
case("pow", f"{out('r', p)} = pow(x = p, y = {lit(np.float32(1.5))})[name = {s('r')}];", {"p": p}, {"r": (np.power(p, 1.5), "fp32")}, rtol=1e-5)
cmp_x = np.array([1, 2, 3, 4], np.float32)
cmp_y = np.array([[2], [3]], np.float32)
comparisons = [("equal", np.equal), ("not_equal", np.not_equal), ("less", np.less), ("less_equal", np.less_equal),
               ("greater", np.greater), ("greater_equal", np.greater_equal)]
body = "\n".join(f"{out(n, fn(cmp_x, cmp_y), 'bool')} = {n}(x = a, y = b)[name = {s(n)}];" for n, fn in comparisons)
case("comparisons", body, {"a": cmp_x, "b": cmp_y}, {n: (fn(cmp_x, cmp_y).astype(np.int32), "bool") for n, fn in comparisons})
la = np.array([0.0, 1.0, 0.0, 2.0], np.float32)
lb = np.array([0.0, 0.0, 3.0, 1.0], np.float32)
pa, pb = la != 0, lb != 0
case("logical", f"""{out('p', pa, 'bool')} = not_equal(x = a, y = {lit(np.float32(0))})[name = {s('p')}];
{out('q', pb, 'bool')} = not_equal(x = b, y = {lit(np.float32(0))})[name = {s('q')}];
{out('and_', pa, 'bool')} = logical_and(x = p, y = q)[name = {s('and_')}];
{out('or_', pa, 'bool')} = logical_or(x = p, y = q)[name = {s('or_')}];
{out('xor_', pa, 'bool')} = logical_xor(x = p, y = q)[name = {s('xor_')}];
{out('not_', pa, 'bool')} = logical_not(x = p)[name = {s('not_')}];""", {"a": la, "b": lb},
     {"and_": ((pa & pb).astype(np.int32), "bool"), "or_": ((pa | pb).astype(np.int32), "bool"),
      "xor_": ((pa ^ pb).astype(np.int32), "bool"), "not_": ((~pa).astype(np.int32), "bool")})

u = np.array([-2.5, -1.5, -0.5, 0.0, 0.5, 1.5, 2.5, 3.7], np.float32)
pos = np.abs(u) + 0.25
unary = [
    ("abs", u, np.abs(u)), ("sign", u, np.sign(u)), ("exp", u, np.exp(u)), ("exp2", u, np.exp2(u)),
    ("sqrt", pos, np.sqrt(pos)), ("square", u, u * u), ("ceil", u, np.ceil(u)), ("floor", u, np.floor(u)),
    ("round", u, np.round(u)), ("sin", u, np.sin(u)), ("cos", u, np.cos(u)), ("tan", u / 3, np.tan(u / 3)),
    ("asin", u / 4, np.arcsin(u / 4)), ("acos", u / 4, np.arccos(u / 4)), ("atan", u, np.arctan(u)),
    ("sinh", u, np.sinh(u)), ("cosh", u, np.cosh(u)), ("tanh", u, np.tanh(u)), ("atanh", u / 4, np.arctanh(u / 4)),
    ("erf", u, np.array([math.erf(v) for v in u], np.float32)),
]
for name, inp, ref in unary:
    case(f"unary_{name}", f"{out('r', ref)} = {name}(x = v)[name = {s('r')}];", {"v": inp.astype(np.float32)}, {"r": (ref.astype(np.float32), "fp32")}, atol=2e-6, rtol=2e-6)
case("log_rsqrt_inverse_epsilon", f"""{out('l', pos)} = log(epsilon = {lit(np.float32(0.5))}, x = v)[name = {s('l')}];
{out('r', pos)} = rsqrt(epsilon = {lit(np.float32(0.25))}, x = v)[name = {s('r')}];
{out('i', pos)} = inverse(x = v)[name = {s('i')}];""", {"v": pos},
     {"l": (np.log(pos + 0.5), "fp32"), "r": (1 / np.sqrt(pos + 0.25), "fp32"), "i": (1 / (pos + np.float32(1e-4)), "fp32")}, rtol=1e-5)
case("clip_threshold", f"""{out('c', u)} = clip(alpha = {lit(np.float32(-1))}, beta = {lit(np.float32(2))}, x = v)[name = {s('c')}];
{out('t', u)} = threshold(alpha = {lit(np.float32(0.5))}, x = v)[name = {s('t')}];""", {"v": u},
     {"c": (np.clip(u, -1, 2), "fp32"), "t": (np.maximum(u, 0.5), "fp32")})
ci = np.array([3, -4, 0, 7], np.int32)
case("cast", f"""{out('i', u, 'int32')} = cast(dtype = {s('int32')}, x = v)[name = {s('i')}];
{out('h', ci, 'fp16')} = cast(dtype = {s('fp16')}, x = n)[name = {s('h')}];
{out('b', ci, 'bool')} = cast(dtype = {s('bool')}, x = n)[name = {s('b')}];
{out('bi', ci, 'int32')} = cast(dtype = {s('int32')}, x = b)[name = {s('bi')}];""", {"v": u, "n": ci},
     {"i": (u.astype(np.int32), "int32"), "h": (ci.astype(np.float16), "fp16"), "bi": ((ci != 0).astype(np.int32), "int32")})
cond = np.array([[True], [False]])
sa, sb = f32(2, 3), f32(3)
case("select_broadcast", f"""{out('c', cond, 'bool')} = greater(x = k, y = {lit(np.float32(0))})[name = {s('c')}];
{out('r', sa)} = select(a = a, b = b, cond = c)[name = {s('r')}];""", {"k": np.array([[1.0], [-1.0]], np.float32), "a": sa, "b": sb},
     {"r": (np.where(cond, sa, sb), "fp32")})

# ---------------------------------------------------------------- activations
t = torch.from_numpy(f32(2, 4, 3, lo=-4, hi=4))
acts = [
    ("relu", "", torch.relu(t)), ("relu6", "", torch.nn.functional.relu6(t)), ("sigmoid", "", torch.sigmoid(t)),
    ("silu", "", torch.nn.functional.silu(t)), ("softplus", "", torch.nn.functional.softplus(t)),
    ("softsign", "", torch.nn.functional.softsign(t)),
    ("gelu", "", torch.nn.functional.gelu(t)),
    ("gelu", f"mode = {s('TANH_APPROXIMATION')}, ", torch.nn.functional.gelu(t, approximate="tanh")),
    ("gelu", f"mode = {s('SIGMOID_APPROXIMATION')}, ", t * torch.sigmoid(1.702 * t)),
    ("leaky_relu", f"alpha = {lit(np.float32(0.1))}, ", torch.nn.functional.leaky_relu(t, 0.1)),
    ("elu", f"alpha = {lit(np.float32(0.7))}, ", torch.nn.functional.elu(t, 0.7)),
]
for i, (name, params, ref) in enumerate(acts):
    case(f"act_{i}_{name}", f"{out('r', ref.numpy())} = {name}({params}x = v)[name = {s('r')}];", {"v": t.numpy()}, {"r": (ref.numpy(), "fp32")}, atol=2e-6, rtol=1e-5)
alpha = f32(4, lo=0.0, hi=0.5)
case("prelu", f"{out('r', t.numpy())} = prelu(alpha = {lit(alpha)}, x = v)[name = {s('r')}];", {"v": t.numpy()},
     {"r": (torch.nn.functional.prelu(t, torch.from_numpy(alpha)).numpy(), "fp32")})
for axis in (1, -1):
    ref = torch.softmax(t, dim=axis).numpy()
    case(f"softmax_axis{axis}".replace("-", "m"), f"{out('r', ref)} = softmax(axis = {lit(np.int32(axis))}, x = v)[name = {s('r')}];", {"v": t.numpy()}, {"r": (ref, "fp32")}, atol=1e-6)
logsm = torch.log_softmax(t, dim=-1).numpy()
case("log_softmax_as_converted", f"""{out('sm', logsm)} = softmax(axis = {lit(np.int32(-1))}, x = v)[name = {s('sm')}];
{out('r', logsm)} = log(x = sm)[name = {s('r')}];""", {"v": t.numpy()}, {"r": (logsm, "fp32")}, atol=1e-5)

# ---------------------------------------------------------------- linear, matmul
xw = f32(3, 5)
W = f32(4, 5)
bias = f32(4)
case("linear_bias", f"{out('r', xw @ W.T)} = linear(bias = {lit(bias)}, weight = {lit(W)}, x = x)[name = {s('r')}];", {"x": xw},
     {"r": (xw @ W.T + bias, "fp32")}, atol=1e-5)
x1 = f32(1, 1, 5)
case("linear_single_row", f"{out('r', x1 @ W.T)} = linear(weight = {lit(W)}, x = x)[name = {s('r')}];", {"x": x1}, {"r": (x1 @ W.T, "fp32")}, atol=1e-5)
ma, mb = f32(2, 3, 4, 5), f32(1, 3, 5, 6)
case("matmul_batch_broadcast", f"{out('r', ma @ mb)} = matmul(transpose_x = {lit(False)}, transpose_y = {lit(False)}, x = a, y = b)[name = {s('r')}];",
     {"a": ma, "b": mb}, {"r": (ma @ mb, "fp32")}, atol=1e-5)
ta, tb = f32(3, 5, 4), f32(3, 6, 5)
case("matmul_transposes", f"{out('r', np.swapaxes(ta, 1, 2) @ np.swapaxes(tb, 1, 2))} = matmul(transpose_x = {lit(True)}, transpose_y = {lit(True)}, x = a, y = b)[name = {s('r')}];",
     {"a": ta, "b": tb}, {"r": (np.swapaxes(ta, 1, 2) @ np.swapaxes(tb, 1, 2), "fp32")}, atol=1e-5)
va, vb = f32(5), f32(2, 5, 3)
case("matmul_vector", f"{out('r', va @ vb)} = matmul(x = a, y = b)[name = {s('r')}];", {"a": va, "b": vb}, {"r": (va @ vb, "fp32")}, atol=1e-5)
cy = f32(5, 4)
case("matmul_constant_operand", f"{out('r', xw @ cy)} = matmul(transpose_x = {lit(False)}, transpose_y = {lit(False)}, x = x, y = {lit(cy)})[name = {s('r')}];",
     {"x": xw}, {"r": (xw @ cy, "fp32")}, atol=1e-5)

# ---------------------------------------------------------------- convolution
def conv_case(name, x, w, bias=None, stride=1, pad=(0, 0), dil=1, groups=1, pad_type="custom", torch_fn=None):
    xt, wt = torch.from_numpy(x), torch.from_numpy(w)
    bt = torch.from_numpy(bias) if bias is not None else None
    spatial = x.ndim - 2
    if torch_fn is None:
        torch_fn = torch.nn.functional.conv1d if spatial == 1 else torch.nn.functional.conv2d
    if pad_type == "custom":
        pads = list(pad)
        # torch pads symmetrically per dim; use F.pad for asymmetric
        torch_pad = []
        for d in reversed(range(spatial)):
            torch_pad += [pads[2 * d], pads[2 * d + 1]]
        ref = torch_fn(torch.nn.functional.pad(xt, torch_pad), wt, bt, stride=stride, dilation=dil, groups=groups)
    else:
        ref = torch_fn(xt, wt, bt, stride=stride, padding=pad_type, dilation=dil, groups=groups)
    ref = ref.numpy()
    params = [f"dilations = {lit(np.full(spatial, dil, np.int32))}", f"groups = {lit(np.int32(groups))}",
              f"pad = {lit(np.array(pad if pad_type == 'custom' else [0] * (2 * spatial), np.int32))}",
              f"pad_type = {s(pad_type)}", f"strides = {lit(np.full(spatial, stride, np.int32))}", f"weight = {lit(w)}"]
    if bias is not None:
        params.insert(0, f"bias = {lit(bias)}")
    case(name, f"{out('r', ref)} = conv({', '.join(params)}, x = x)[name = {s('r')}];", {"x": x}, {"r": (ref, "fp32")}, atol=2e-5, rtol=1e-4)


conv_case("conv1d_stride_pad_dilation", f32(2, 4, 11), f32(6, 4, 3), f32(6), stride=2, pad=(2, 1), dil=2)
conv_case("conv1d_depthwise", f32(1, 6, 9), f32(6, 1, 5), f32(6), pad=(2, 2), groups=6)
conv_case("conv1d_grouped", f32(1, 4, 7), f32(6, 2, 3), None, pad=(1, 1), groups=2)
conv_case("conv2d_same", f32(1, 3, 7, 6), f32(5, 3, 3, 3), f32(5), pad_type="same")
conv_case("conv2d_stride_asymmetric", f32(1, 2, 9, 8), f32(4, 2, 3, 2), f32(4), stride=2, pad=(1, 0, 0, 1))
conv_case("conv_pointwise_channel_first", f32(1, 8, 1, 13), f32(5, 8, 1, 1), f32(5), pad=(0, 0, 0, 0))
conv_case("conv_pointwise_single_position", f32(1, 8, 1, 1), f32(5, 8, 1, 1), f32(5), pad=(0, 0, 0, 0))
xt_, wt_ = f32(1, 4, 6), f32(4, 3, 4)
ref = torch.nn.functional.conv_transpose1d(torch.from_numpy(xt_), torch.from_numpy(wt_), stride=2, padding=1).numpy()
case("conv_transpose1d", f"{out('r', ref)} = conv_transpose(pad = {lit(np.array([1, 1], np.int32))}, pad_type = {s('custom')}, strides = {lit(np.array([2], np.int32))}, weight = {lit(wt_)}, x = x)[name = {s('r')}];",
     {"x": xt_}, {"r": (ref, "fp32")}, atol=2e-5)
xt2, wt2 = f32(1, 4, 5, 5), f32(4, 1, 3, 3)
ref = torch.nn.functional.conv_transpose2d(torch.from_numpy(xt2), torch.from_numpy(wt2), stride=2, groups=2).numpy()
case("conv_transpose2d_grouped", f"{out('r', ref)} = conv_transpose(groups = {lit(np.int32(2))}, pad_type = {s('valid')}, strides = {lit(np.array([2, 2], np.int32))}, weight = {lit(wt2)}, x = x)[name = {s('r')}];",
     {"x": xt2}, {"r": (ref, "fp32")}, atol=2e-5)

# ---------------------------------------------------------------- normalisation
ln = torch.from_numpy(f32(2, 3, 8))
g, bb = f32(8), f32(8)
ref = torch.nn.functional.layer_norm(ln, (8,), torch.from_numpy(g), torch.from_numpy(bb), eps=1e-5).numpy()
case("layer_norm_last_axis", f"{out('r', ref)} = layer_norm(axes = {lit(np.array([-1], np.int32))}, beta = {lit(bb)}, epsilon = {lit(np.float32(1e-5))}, gamma = {lit(g)}, x = v)[name = {s('r')}];",
     {"v": ln.numpy()}, {"r": (ref, "fp32")}, atol=1e-5)
cf = f32(1, 6, 1, 5)
g6, b6 = f32(6), f32(6)
mean = cf.mean(axis=1, keepdims=True)
var = cf.var(axis=1, keepdims=True)
ref = (cf - mean) / np.sqrt(var + 1e-5) * g6.reshape(1, 6, 1, 1) + b6.reshape(1, 6, 1, 1)
case("layer_norm_channel_axis", f"{out('r', ref)} = layer_norm(axes = {lit(np.array([1], np.int32))}, beta = {lit(b6)}, epsilon = {lit(np.float32(1e-5))}, gamma = {lit(g6)}, x = v)[name = {s('r')}];",
     {"v": cf}, {"r": (ref, "fp32")}, atol=1e-5)
nc = f32(3, 2, 4)
mean = nc.mean(axis=(0, 2), keepdims=True)
var = nc.var(axis=(0, 2), keepdims=True)
ref = (nc - mean) / np.sqrt(var + 1e-3)
case("layer_norm_split_axes", f"{out('r', ref)} = layer_norm(axes = {lit(np.array([0, 2], np.int32))}, epsilon = {lit(np.float32(1e-3))}, x = v)[name = {s('r')}];",
     {"v": nc}, {"r": (ref, "fp32")}, atol=1e-5)
bn = torch.from_numpy(f32(2, 3, 4))
rm, rv, bg, bbt = f32(3), f32(3, lo=0.5, hi=2), f32(3), f32(3)
ref = torch.nn.functional.batch_norm(bn, torch.from_numpy(rm), torch.from_numpy(rv), torch.from_numpy(bg), torch.from_numpy(bbt), eps=1e-3).numpy()
case("batch_norm", f"{out('r', ref)} = batch_norm(beta = {lit(bbt)}, epsilon = {lit(np.float32(1e-3))}, gamma = {lit(bg)}, mean = {lit(rm)}, variance = {lit(rv)}, x = v)[name = {s('r')}];",
     {"v": bn.numpy()}, {"r": (ref, "fp32")}, atol=1e-5)
ref = torch.nn.functional.instance_norm(bn, weight=torch.from_numpy(bg), bias=torch.from_numpy(bbt), eps=1e-5).numpy()
case("instance_norm", f"{out('r', ref)} = instance_norm(beta = {lit(bbt)}, gamma = {lit(bg)}, x = v)[name = {s('r')}];",
     {"v": bn.numpy()}, {"r": (ref, "fp32")}, atol=1e-5)
l2 = f32(2, 3, 2, 2)
ref = l2 / np.sqrt((l2.reshape(2, -1) ** 2).sum(axis=1) + 1e-6).reshape(2, 1, 1, 1)
case("l2_norm", f"{out('r', ref)} = l2_norm(x = v)[name = {s('r')}];", {"v": l2}, {"r": (ref, "fp32")}, atol=1e-6)

# ---------------------------------------------------------------- reductions
rd = f32(2, 3, 4)
reds = [
    ("reduce_sum", np.sum), ("reduce_mean", np.mean), ("reduce_max", np.max), ("reduce_min", np.min),
    ("reduce_prod", np.prod),
    ("reduce_l1_norm", lambda a, axis, keepdims: np.sum(np.abs(a), axis=axis, keepdims=keepdims)),
    ("reduce_l2_norm", lambda a, axis, keepdims: np.sqrt(np.sum(a * a, axis=axis, keepdims=keepdims))),
    ("reduce_sum_square", lambda a, axis, keepdims: np.sum(a * a, axis=axis, keepdims=keepdims)),
    ("reduce_log_sum_exp", lambda a, axis, keepdims: np.log(np.sum(np.exp(a), axis=axis, keepdims=keepdims))),
]
for name, fn in reds:
    r1 = fn(rd, axis=(0, -1), keepdims=False)
    r2 = fn(rd, axis=(1,), keepdims=True)
    case(name, f"""{out('a', r1)} = {name}(axes = {lit(np.array([0, -1], np.int32))}, keep_dims = {lit(False)}, x = v)[name = {s('a')}];
{out('b', r2)} = {name}(axes = {lit(np.array([1], np.int32))}, keep_dims = {lit(True)}, x = v)[name = {s('b')}];""",
         {"v": rd}, {"a": (r1, "fp32"), "b": (r2, "fp32")}, atol=1e-5, rtol=1e-5)
rl = f32(2, 3, lo=0.5, hi=2)
case("reduce_log_sum_all", f"{out('a', np.float32(0))} = reduce_log_sum(x = v)[name = {s('a')}];", {"v": rl}, {"a": (np.log(rl.sum()), "fp32")})
am = np.array([[1, 3, 3, 0], [5, 2, 5, 5]], np.float32)
case("argmax_argmin_ties", f"""{out('mx', np.argmax(am, axis=1), 'int32')} = reduce_argmax(axis = {lit(np.int32(-1))}, keep_dims = {lit(False)}, x = v)[name = {s('mx')}];
{out('mn', np.argmin(am, axis=0)[None], 'int32')} = reduce_argmin(axis = {lit(np.int32(0))}, keep_dims = {lit(True)}, x = v)[name = {s('mn')}];""",
     {"v": am}, {"mx": (np.argmax(am, axis=1), "int32"), "mn": (np.argmin(am, axis=0)[None], "int32")})

# ---------------------------------------------------------------- shapes
sv = f32(2, 3, 4)
case("reshape_zero_and_minus_one", f"{out('r', sv.reshape(2, 1, 12))} = reshape(shape = {lit(np.array([0, 1, -1], np.int32))}, x = v)[name = {s('r')}];",
     {"v": sv}, {"r": (sv.reshape(2, 1, 12), "fp32")})
case("expand_dims_squeeze", f"""{out('e', sv[:, None, :, :, None])} = expand_dims(axes = {lit(np.array([1, -1], np.int32))}, x = v)[name = {s('e')}];
{out('q', sv)} = squeeze(axes = {lit(np.array([-1, 1], np.int32))}, x = e)[name = {s('q')}];""",
     {"v": sv}, {"e": (sv[:, None, :, :, None], "fp32"), "q": (sv, "fp32")})
case("transpose", f"{out('r', sv.transpose(2, 0, 1))} = transpose(perm = {lit(np.array([-1, 0, 1], np.int32))}, x = v)[name = {s('r')}];",
     {"v": sv}, {"r": (sv.transpose(2, 0, 1), "fp32")})
c1, c2 = f32(2, 3, 1), f32(2, 3, 2)
case("concat", f"{out('r', np.concatenate([c1, c2, c1], axis=-1))} = concat(axis = {lit(np.int32(-1))}, interleave = {lit(False)}, values = (a, b, a))[name = {s('r')}];",
     {"a": c1, "b": c2}, {"r": (np.concatenate([c1, c2, c1], axis=-1), "fp32")})
i1, i2 = f32(3, 2), f32(3, 2)
inter = np.stack([i1, i2], axis=1).reshape(6, 2)
case("concat_interleave", f"{out('r', inter)} = concat(axis = {lit(np.int32(0))}, interleave = {lit(True)}, values = (a, b))[name = {s('r')}];",
     {"a": i1, "b": i2}, {"r": (inter, "fp32")})
sp = f32(2, 6)
parts = np.split(sp, [1, 4], axis=1)
case("split_sizes", f"{out('a', parts[0])}, {out('b', parts[1])}, {out('c', parts[2])} = split(axis = {lit(np.int32(1))}, split_sizes = {lit(np.array([1, 3, 2], np.int32))}, x = v)[name = {s('a')}];",
     {"v": sp}, {"a": (parts[0], "fp32"), "b": (parts[1], "fp32"), "c": (parts[2], "fp32")})
halves = np.split(sp, 2, axis=-1)
case("split_num", f"({out('a', halves[0])}, {out('b', halves[1])}) = split(axis = {lit(np.int32(-1))}, num_splits = {lit(np.int32(2))}, x = v)[name = {s('a')}];",
     {"v": sp}, {"a": (halves[0], "fp32"), "b": (halves[1], "fp32")})
case("stack", f"{out('r', np.stack([c1, c1], axis=-2))} = stack(axis = {lit(np.int32(-2))}, values = (a, a))[name = {s('r')}];",
     {"a": c1}, {"r": (np.stack([c1, c1], axis=-2), "fp32")})
sl = f32(4, 5, 6)
ref = sl[1:, ::-2, 2]
case("slice_by_index_masks", f"{out('r', ref)} = slice_by_index(begin = {lit(np.array([1, 0, 2], np.int32))}, begin_mask = {lit(np.array([False, True, False]))}, end = {lit(np.array([0, 0, 3], np.int32))}, end_mask = {lit(np.array([True, True, False]))}, squeeze_mask = {lit(np.array([False, False, True]))}, stride = {lit(np.array([1, -2, 1], np.int32))}, x = v)[name = {s('r')}];",
     {"v": sl}, {"r": (ref, "fp32")})
ref = sl[-3:-1, 1:4, :]
case("slice_by_index_negative", f"{out('r', ref)} = slice_by_index(begin = {lit(np.array([-3, 1, 0], np.int32))}, end = {lit(np.array([-1, 4, 6], np.int32))}, x = v)[name = {s('r')}];",
     {"v": sl}, {"r": (ref, "fp32")})
case("slice_by_size", f"{out('r', sl[1:3, 2:, 0:4])} = slice_by_size(begin = {lit(np.array([1, 2, 0], np.int32))}, size = {lit(np.array([2, -1, 4], np.int32))}, x = v)[name = {s('r')}];",
     {"v": sl}, {"r": (sl[1:3, 2:, 0:4], "fp32")})
gx = f32(3, 5, 2)
gi = np.array([[4, -1], [0, 2]], np.int32)
case("gather_axis1_negative", f"{out('r', np.take(gx, gi % 5, axis=1))} = gather(axis = {lit(np.int32(1))}, indices = i, x = v)[name = {s('r')}];",
     {"v": gx, "i": gi}, {"r": (np.take(gx, gi % 5, axis=1), "fp32")})
ga = np.array([[[1, 0], [4, 4], [0, 2], [3, 1], [2, 0]]] * 3, np.int32)[:, :, :]
case("gather_along_axis", f"{out('r', np.take_along_axis(gx, ga[:, :2, :], axis=1))} = gather_along_axis(axis = {lit(np.int32(1))}, indices = i, x = v)[name = {s('r')}];",
     {"v": gx, "i": ga[:, :2, :]}, {"r": (np.take_along_axis(gx, ga[:, :2, :], axis=1), "fp32")})
gn = np.array([[2, 1], [0, 4]], np.int32)
case("gather_nd", f"{out('r', gx[gn[:, 0], gn[:, 1]])} = gather_nd(indices = i, x = v)[name = {s('r')}];",
     {"v": gx, "i": gn}, {"r": (gx[gn[:, 0], gn[:, 1]], "fp32")})
pd = f32(2, 3, 4)
for mode, np_mode in [("constant", "constant"), ("reflect", "reflect"), ("replicate", "edge")]:
    kw = {"constant_values": 1.5} if mode == "constant" else {}
    ref = np.pad(pd, [(0, 0), (2, 1), (1, 3)], mode=np_mode, **kw)
    extra = f"constant_val = {lit(np.float32(1.5))}, " if mode == "constant" else ""
    case(f"pad_{mode}", f"{out('r', ref)} = pad({extra}mode = {s(mode)}, pad = {lit(np.array([2, 1, 1, 3], np.int32))}, x = v)[name = {s('r')}];",
         {"v": pd}, {"r": (ref, "fp32")})
case("tile", f"{out('r', np.tile(c1, (2, 1, 3)))} = tile(reps = {lit(np.array([2, 1, 3], np.int32))}, x = a)[name = {s('r')}];",
     {"a": c1}, {"r": (np.tile(c1, (2, 1, 3)), "fp32")})
case("reverse", f"{out('r', sv[::-1, :, ::-1])} = reverse(axes = {lit(np.array([0, -1], np.int32))}, x = v)[name = {s('r')}];",
     {"v": sv}, {"r": (sv[::-1, :, ::-1], "fp32")})
# shape-derived values fold at load: range_1d over a shape, fill from a shape, band_part mask.
bp = f32(2, 4, 4)
case("shape_range_fill", f"""{out('sh', np.array([0, 0, 0]), 'int32')} = shape(x = v)[name = {s('sh')}];
{out('n', np.array([0]), 'int32')} = slice_by_size(begin = {lit(np.array([2], np.int32))}, size = {lit(np.array([1], np.int32))}, x = sh)[name = {s('n')}];
{out('n0', np.int32(0), 'int32')} = squeeze(x = n)[name = {s('n0')}];
{out('r', np.arange(0, 4, 2), 'int32')} = range_1d(end = n0, start = {lit(np.int32(0))}, step = {lit(np.int32(2))})[name = {s('r')}];
{out('f', np.zeros((2, 4)))} = fill(shape = {lit(np.array([2, 4], np.int32))}, value = {lit(np.float32(0.25))})[name = {s('f')}];
{out('b', bp)} = band_part(lower = {lit(np.int32(1))}, upper = {lit(np.int32(0))}, x = v)[name = {s('b')}];""",
     {"v": bp}, {"sh": (np.array([2, 4, 4]), "int32"), "r": (np.arange(0, 4, 2), "int32"), "f": (np.full((2, 4), 0.25, np.float32), "fp32"),
                 "b": (np.tril(np.triu(bp, -1), 0), "fp32")})
cs = f32(2, 4)
ex = np.cumsum(cs[:, ::-1], axis=1)[:, ::-1] - cs
case("cumsum", f"""{out('a', cs)} = cumsum(axis = {lit(np.int32(1))}, x = v)[name = {s('a')}];
{out('b', cs)} = cumsum(axis = {lit(np.int32(-1))}, exclusive = {lit(True)}, reverse = {lit(True)}, x = v)[name = {s('b')}];""",
     {"v": cs}, {"a": (np.cumsum(cs, axis=1), "fp32"), "b": (ex, "fp32")}, atol=1e-5)
tk = np.array([[3, 1, 3, 7, 0], [2, 9, 4, 4, 1]], np.float32)
idx = np.array([[3, 0, 2], [1, 2, 3]], np.int32)
case("topk", f"{out('v', tk[:, :3])}, {out('i', idx, 'int32')} = topk(axis = {lit(np.int32(-1))}, k = {lit(np.int32(3))}, x = x)[name = {s('v')}];",
     {"x": tk}, {"v": (np.take_along_axis(tk, idx, axis=1), "fp32"), "i": (idx, "int32")})
case("argsort_ascending", f"{out('i', tk, 'int32')} = argsort(ascending = {lit(True)}, axis = {lit(np.int32(1))}, x = x)[name = {s('i')}];",
     {"x": tk}, {"i": (np.argsort(tk, axis=1, kind="stable"), "int32")})
oh = np.array([1, 0, 3], np.int32)
case("one_hot", f"{out('r', np.eye(4, dtype=np.float32)[oh].T)} = one_hot(axis = {lit(np.int32(0))}, indices = i, off_value = {lit(np.float32(0))}, on_value = {lit(np.float32(1))}, one_hot_vector_size = {lit(np.int32(4))})[name = {s('r')}];",
     {"i": oh}, {"r": (np.eye(4, dtype=np.float32)[oh].T, "fp32")})

# ---------------------------------------------------------------- lstm
def ifzo_to_ifoz(w):
    i, f, z, o = np.split(w, 4, axis=0)
    return np.concatenate([i, f, o, z], axis=0)


def lstm_case(name, bidirectional, output_sequence, steps=4, batch=2, inputs=5, hidden=3):
    torch.manual_seed(len(cases))
    m = torch.nn.LSTM(inputs, hidden, bidirectional=bidirectional)
    xs = torch.from_numpy(f32(steps, batch, inputs))
    dirs = 2 if bidirectional else 1
    h0 = torch.from_numpy(f32(dirs, batch, hidden))
    c0 = torch.from_numpy(f32(dirs, batch, hidden))
    with torch.no_grad():
        y, (hn, cn) = m(xs, (h0, c0))
    params = []
    for suffix, tsuf in [("", "")] + ([("_back", "_reverse")] if bidirectional else []):
        wih = ifzo_to_ifoz(getattr(m, "weight_ih_l0" + tsuf).detach().numpy())
        whh = ifzo_to_ifoz(getattr(m, "weight_hh_l0" + tsuf).detach().numpy())
        b = ifzo_to_ifoz((getattr(m, "bias_ih_l0" + tsuf) + getattr(m, "bias_hh_l0" + tsuf)).detach().numpy())
        params += [f"bias{suffix} = {lit(b)}", f"weight_hh{suffix} = {lit(whh)}", f"weight_ih{suffix} = {lit(wih)}"]
    direction = "bidirectional" if bidirectional else "forward"
    # Core ML's states are [batch, directions·hidden], forward half first.
    h0m = h0.permute(1, 0, 2).reshape(batch, dirs * hidden).numpy()
    c0m = c0.permute(1, 0, 2).reshape(batch, dirs * hidden).numpy()
    hnm = hn.permute(1, 0, 2).reshape(batch, dirs * hidden).numpy()
    cnm = cn.permute(1, 0, 2).reshape(batch, dirs * hidden).numpy()
    yref = y.numpy() if output_sequence else y.numpy()[-1:] if not bidirectional else None
    if yref is None:
        # last step of a bidirectional LSTM: forward's last output, backward's first
        yref = np.concatenate([y.numpy()[-1:, :, :hidden], y.numpy()[:1, :, hidden:]], axis=2)
    body = (f"{out('y', yref)}, {out('h', hnm)}, {out('c', cnm)} = lstm({', '.join(params)}, direction = {s(direction)}, "
            f"initial_c = c0, initial_h = h0, output_sequence = {lit(output_sequence)}, x = x)[name = {s('y')}];")
    case(name, body, {"x": xs.numpy(), "h0": h0m, "c0": c0m}, {"y": (yref, "fp32"), "h": (hnm, "fp32"), "c": (cnm, "fp32")}, atol=2e-5)


lstm_case("lstm_forward_sequence", False, True)
lstm_case("lstm_forward_last", False, False)
lstm_case("lstm_bidirectional_sequence", True, True)
lstm_case("lstm_single_step", False, False, steps=1, batch=1)

# ---------------------------------------------------------------- compressed weights
q = rng.integers(-127, 128, size=(4, 6)).astype(np.int8)
scale = f32(4, lo=0.004, hi=0.02)
deq = q.astype(np.float32) * scale[:, None]
xq = f32(3, 6)
case("affine_dequantize_linear", f"""{out('w', deq)} = constexpr_affine_dequantize(axis = {lit(np.int32(0))}, quantized_data = {lit(q, 'int8')}, scale = {lit(scale)}, zero_point = {lit(np.zeros(4, np.int8), 'int8')})[name = {s('w')}];
{out('r', xq @ deq.T)} = linear(weight = w, x = x)[name = {s('r')}];
{out('d', deq)} = identity(x = w)[name = {s('d')}];""",
     {"x": xq}, {"r": (xq @ deq.T, "fp32"), "d": (deq, "fp32")}, atol=5e-2, rtol=1e-2)
qu = rng.integers(0, 256, size=(3, 5)).astype(np.uint8)
zp = np.array([100, 128, 3, 200, 7], np.uint8)
su = f32(5, lo=0.01, hi=0.1)
deq = (qu.astype(np.float32) - zp.astype(np.float32)) * su
case("affine_dequantize_uint8_axis1", f"{out('d', deq)} = constexpr_affine_dequantize(axis = {lit(np.int32(1))}, quantized_data = {lit(qu, 'uint8')}, scale = {lit(su)}, zero_point = {lit(zp, 'uint8')})[name = {s('d')}];",
     {}, {"d": (deq, "fp32")}, opset="ios16")
d4 = rng.integers(-8, 8, size=(4, 8)).astype(np.int32)
s4 = f32(4, 2, lo=0.01, hi=0.2)
o4 = rng.integers(-2, 3, size=(4, 2)).astype(np.int32)
deq = s4.repeat(4, axis=1) * (d4 - o4.repeat(4, axis=1))
case("blockwise_int4_offset", f"{out('d', deq)} = constexpr_blockwise_shift_scale(data = {lit(d4, 'int4')}, offset = {lit(o4, 'int4')}, scale = {lit(s4)})[name = {s('d')}];",
     {}, {"d": (deq, "fp32")}, opset="ios18")
q8 = rng.integers(-127, 128, size=(5, 7)).astype(np.int32)
s8 = f32(5, 1, lo=0.004, hi=0.02)
deq = q8 * s8
xb = f32(2, 7)
case("blockwise_int8_linear", f"""{out('w', deq)} = constexpr_blockwise_shift_scale(data = {lit(q8, 'int8')}, scale = {lit(s8)})[name = {s('w')}];
{out('r', xb @ deq.T)} = linear(weight = w, x = x)[name = {s('r')}];""",
     {"x": xb}, {"r": (xb @ deq.T, "fp32")}, atol=5e-2, rtol=1e-2, opset="ios18")
lut = f32(4)
ind = rng.integers(0, 4, size=10)
packed = np.zeros(3, np.uint8)
for i, v in enumerate(ind):
    packed[(2 * i) // 8] |= (int(v) << ((2 * i) % 8)) & 0xFF
case("lut_to_dense_ios16", f"{out('d', lut[ind].reshape(2, 5))} = constexpr_lut_to_dense(indices = {lit(packed, 'uint8')}, lut = {lit(lut)}, shape = {lit(np.array([2, 5], np.uint32), 'uint32')})[name = {s('d')}];",
     {}, {"d": (lut[ind].reshape(2, 5), "fp32")}, opset="ios16")
ind18 = rng.integers(0, 16, size=(4, 6)).astype(np.int32)
lut18 = f32(2, 1, 16, 1)
ref = np.where(np.arange(4)[:, None] < 2, lut18[0, 0, ind18, 0], lut18[1, 0, ind18, 0])
case("lut_to_dense_ios18_grouped", f"{out('d', ref)} = constexpr_lut_to_dense(indices = {lit(ind18, 'uint4')}, lut = {lit(lut18)})[name = {s('d')}];",
     {}, {"d": (ref, "fp32")}, opset="ios18")
mask = rng.random((3, 4)) < 0.5
nz = f32(int(mask.sum()))
dense = np.zeros((3, 4), np.float32)
dense[mask] = nz
mbytes = np.packbits(mask.reshape(-1), bitorder="little")
case("sparse_to_dense_ios16", f"{out('d', dense)} = constexpr_sparse_to_dense(mask = {lit(mbytes, 'uint8')}, nonzero_data = {lit(nz)}, shape = {lit(np.array([3, 4], np.uint32), 'uint32')})[name = {s('d')}];",
     {}, {"d": (dense, "fp32")}, opset="ios16")
case("sparse_to_dense_ios18", f"{out('d', dense)} = constexpr_sparse_to_dense(mask = {lit(mask.astype(np.int32), 'uint1')}, nonzero_data = {lit(nz)})[name = {s('d')}];",
     {}, {"d": (dense, "fp32")}, opset="ios18")
h16 = f32(3)
case("constexpr_cast", f"{out('d', h16)} = constexpr_cast(output_dtype = {s('fp32')}, source_val = {lit(h16.astype(np.float16), 'fp16')})[name = {s('d')}];",
     {}, {"d": (h16.astype(np.float16).astype(np.float32), "fp32")}, opset="ios16")

# ---------------------------------------------------------------- refused programs
case("error_unknown_op", f"{out('r', x)} = frobnicate(x = x)[name = {s('r')}];", {"x": x}, {}, error="operation 'frobnicate' is not supported")
case("error_reflect_too_wide", f"{out('r', pd)} = pad(mode = {s('reflect')}, pad = {lit(np.array([0, 4], np.int32))}, x = v)[name = {s('r')}];",
     {"v": pd}, {}, error="reflect padding must be smaller than the axis")
case("error_declared_shape", f"tensor<fp32, [9]> r = relu(x = v)[name = {s('r')}];", {"v": pd}, {}, error="the program declares tensor<fp32, [9]>")
case("error_unknown_name", f"{out('r', pd)} = relu(x = nothing)[name = {s('r')}];", {"v": pd}, {}, error="'nothing' is not defined")
case("error_runtime_parameter", f"{out('r', pd)} = reshape(shape = s, x = v)[name = {s('r')}];", {"v": pd, "s": np.array([2, 12], np.int32)}, {},
     error="input 'shape' must be known before running")

# ---------------------------------------------------------------- depthwise convolutions
# (run directly on the planes, not on oneDNN: strides, dilations, padding, batches)
conv_case("conv2d_depthwise_strided_dilated", f32(2, 3, 7, 10), f32(3, 1, 2, 3), f32(3), stride=2, pad=(1, 0, 2, 3), dil=2,
          groups=3)
conv_case("conv1d_depthwise_same_no_bias", f32(1, 4, 12), f32(4, 1, 5), None, pad_type="same", groups=4)

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "op_cases.json"), "w") as f:
    json.dump(cases, f, indent=1)
print(f"{len(cases)} cases")
