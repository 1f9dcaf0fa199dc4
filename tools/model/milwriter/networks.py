"""The four networks of a model set as a converter turns their PyTorch modules
(tools/model/tessarine_model) into ML programs, op by op.

Each builder takes the hyper-parameters (the modules' config fields, as our
compiled format stores them) and a `Weights` store keyed by state_dict names,
and returns a finished `Function` with its declared outputs. Two layouts:

- "plain": the modules converted as they are: [1, T, C] activations, `linear`
  ops, layer norms over the last axis;
- "ane": the modules in the channel-first form prepared for the Neural
  Engine before conversion (activations [1, C, 1, T], every linear layer a
  1x1 `conv`, layer norms over axis 1, attention heads as [1, H, d_k, T]).

Padding masks, the relative-position attention (rel-shift by pad / reshape /
slice), GLU, depthwise convolution with its batch norm folded in, the LSTM's
gate reordering and the joint's decisions are lowered exactly as the
converter lowers the PyTorch operations the modules use.
"""

import math
from typing import List, Optional, Tuple

import numpy as np

from .compiled import Feature
from .convert import Converter, Weights, fold_batch_norm, relative_positions
from .program import FlexibleInput, Function, Var


def _halve(n: int) -> int:
    return (n - 1) // 2 + 1


# ---- preprocessor ----------------------------------------------------------------------

def slaney_mel_filterbank(n_freqs: int, f_min: float, f_max: float, n_mels: int, sample_rate: int) -> np.ndarray:
    """[n_freqs, n_mels], Slaney mel scale with Slaney area normalisation."""
    f_sp = 200.0 / 3
    min_log_hz, logstep = 1000.0, math.log(6.4) / 27.0
    min_log_mel = min_log_hz / f_sp

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)

    all_freqs = np.linspace(0, sample_rate // 2, n_freqs)
    m_pts = np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2)
    f_pts = mel_to_hz(m_pts)
    f_diff = f_pts[1:] - f_pts[:-1]
    slopes = f_pts[None, :] - all_freqs[:, None]
    down = -slopes[:, :-2] / f_diff[:-1]
    up = slopes[:, 2:] / f_diff[1:]
    fb = np.maximum(0.0, np.minimum(down, up))
    return fb * (2.0 / (f_pts[2:n_mels + 2] - f_pts[:n_mels]))[None, :]


def hann_window(win_length: int, n_fft: int) -> np.ndarray:
    """Periodic Hann window of win_length, centred in n_fft zeros."""
    n = np.arange(win_length)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / win_length)
    padded = np.zeros(n_fft)
    left = (n_fft - win_length) // 2
    padded[left:left + win_length] = window
    return padded


def preprocessor(config: dict, *, opset="ios17", precision="fp32", max_samples=480000,
                 default_samples=240000) -> Tuple[Function, List[Feature]]:
    """audio_signal [1, N] (N flexible), audio_length [1] -> mel [1, n_mels, N/hop+1], mel_length [1]."""
    c = config
    f = Function(opset=opset, compute_precision=precision)
    b = Converter(f, Weights({}))
    n_fft, hop, n_mels = int(c["n_fft"]), int(c["hop_length"]), int(c["n_mels"])
    audio = f.input("audio_signal", "fp32", [1, None], FlexibleInput([1, default_samples], [(1, 1), (1, max_samples)]))
    length_in = f.input("audio_length", "int32", [1])

    # length = audio_length.clamp(0, N)
    samples = f.op("gather", "var_n", x=f.op("shape", None, x=audio), indices=b.iconst(1, name="var_n_index"),
                   params={"axis": (0, "int32"), "batch_dims": (0, "int32"), "validate_indices": (False, "bool")})
    length = f.op("minimum", None, x=length_in, y=samples)
    length = f.op("maximum", "length", x=length, y=b.iconst(0))

    sample_mask = b.arange_mask(samples, length, "sample_mask")
    sample_mask_f = b.mask_as_float(sample_mask)
    x = b.binary("mul", audio, sample_mask_f, name="x")
    # Pre-emphasis: cat([x[:, :1], x[:, 1:] - p * x[:, :-1]], 1) * mask
    first = b.slice(x, [0, 0], [0, 1], end_mask=[True, False])
    rest = b.slice(x, [0, 1], [0, 0], end_mask=[True, True])
    prev = b.slice(x, [0, 0], [0, -1], end_mask=[True, False])
    scaled = b.binary("mul", prev, b.fconst(float(c["preemph"])))
    diff = b.binary("sub", rest, scaled)
    y = f.op("concat", None, values=[first, diff], params={"axis": (1, "int32"), "interleave": (False, "bool")})
    y = b.binary("mul", y, sample_mask_f, name="y")

    # torch.stft(center=True, pad_mode="constant"): view [1, 1, N], pad n_fft/2 each side, view back.
    y3 = b.reshape(y, [1, 1, -1])
    padded = f.op("pad", "input_1", x=y3, params={
        "pad": ([0, 0, 0, 0, n_fft // 2, n_fft // 2], "int32"), "mode": ("constant", "string"),
        "constant_val": (0.0, f.float_type)})
    signal = b.reshape(padded, [1, -1], name="input_3")
    # The converter lowers the STFT to two strided convolutions with windowed DFT bases.
    window = hann_window(int(c["win_length"]), n_fft)
    k = np.arange(n_fft // 2 + 1)[:, None]
    t = np.arange(n_fft)[None, :]
    cos_base = (np.cos(2 * np.pi * k * t / n_fft) * window)[:, None, :]
    sin_base = (-np.sin(2 * np.pi * k * t / n_fft) * window)[:, None, :]
    framed = b.expand_dims(signal, [1], name="expand_dims_0")
    real = b.conv(framed, b.fconst(cos_base, name="cos_base_0" + ("_to_fp16" if f.fp16 else "")), None,
                  strides=[hop], pad=[0, 0], name="conv_0")
    imag = b.conv(framed, b.fconst(sin_base, name="sin_base_0" + ("_to_fp16" if f.fp16 else "")), None,
                  strides=[hop], pad=[0, 0], name="conv_1")
    power = b.binary("add", f.op("pow", None, x=real, y=b.fconst(2.0)), f.op("pow", None, x=imag, y=b.fconst(2.0)),
                     name="power")
    fb = slaney_mel_filterbank(n_fft // 2 + 1, float(c["f_min"]), float(c["f_max"]), n_mels, int(c["sample_rate"]))
    mel = b.matmul(b.fconst(fb.T, name="filterbank" + ("_to_fp16" if f.fp16 else "")), power, name="mel_power")
    log_mel = b.unary("log", b.binary("add", mel, b.fconst(float(c["log_guard"]))), name="log_mel",
                      epsilon=(0.0, f.float_type))

    frames = f.op("gather", "frames", x=f.op("shape", None, x=log_mel), indices=b.iconst(2, name="frames_index"),
                  params={"axis": (0, "int32"), "batch_dims": (0, "int32"), "validate_indices": (False, "bool")})
    mel_length = f.op("add", None, x=f.op("floor_div", None, x=length, y=b.iconst(hop)), y=b.iconst(1))
    mel_length = f.op("minimum", "mel_length_1", x=mel_length, y=frames)
    frame_mask = b.expand_dims(b.arange_mask(frames, mel_length, "frame_mask"), [1])
    frame_mask_f = b.mask_as_float(frame_mask)
    count = b.expand_dims(b.cast(mel_length, f.float_type), [1, 2], name="count")
    masked = b.binary("mul", log_mel, frame_mask_f)
    total = b.reduce("reduce_sum", masked, [-1], True)
    mean = b.binary("real_div", total, f.op("maximum", None, x=count, y=b.fconst(1.0)), name="mean")
    centred = b.binary("mul", b.binary("sub", log_mel, mean), frame_mask_f, name="centred")
    squares = f.op("pow", None, x=centred, y=b.fconst(2.0))
    var = b.binary("real_div", b.reduce("reduce_sum", squares, [-1], True),
                   f.op("maximum", None, x=b.binary("sub", count, b.fconst(1.0)), y=b.fconst(1.0)), name="var")
    std = b.binary("add", b.unary("sqrt", var), b.fconst(float(c["norm_eps"])))
    normalised = b.binary("real_div", centred, std, name="normalised")
    out = b.binary("mul", normalised, frame_mask_f)
    f.output(out, "mel")
    f.output(mel_length, "mel_length")
    frames_default = default_samples // hop + 1
    return f, [Feature("mel", "fp32", [1, n_mels, frames_default], [(1, 1), (n_mels, n_mels), (1, -1)]),
               Feature("mel_length", "int32", [1])]


# ---- encoder ---------------------------------------------------------------------------

def _subsampled(n: int) -> int:
    return _halve(_halve(_halve(n)))


def encoder(config: dict, weights: Weights, *, frames: int, opset="ios17", precision="fp16",
            layout="ane") -> Tuple[Function, List[Feature]]:
    """mel [1, n_mels, frames], mel_length [1] -> encoder [1, output_dim, T'], encoder_length [1]."""
    c = config
    f = Function(opset=opset, compute_precision=precision)
    b = Converter(f, weights)
    n_mels, ch, d = int(c["n_mels"]), int(c["subsampling_channels"]), int(c["d_model"])
    out_dim = int(c["output_dim"])
    mel = f.input("mel", "fp32", [1, n_mels, frames])
    mel_length = f.input("mel_length", "int32", [1])

    length = f.op("maximum", "length_1", x=f.op("minimum", None, x=mel_length, y=b.iconst(frames)), y=b.iconst(0))

    def time_mask(x: Var, length: Var, t: int, name: str) -> Var:
        mask = b.arange_mask(t, length, name + "_mask")
        return b.binary("mul", x, b.mask_as_float(b.expand_dims(mask, [1, 3])), name=name)

    def halve_length(length: Var, name: str) -> Var:
        half = f.op("floor_div", None, x=b.binary("sub", length, b.iconst(1)), y=b.iconst(2))
        return b.binary("add", half, b.iconst(1), name=name)

    # Subsampling over the mel image [1, 1, T, F].
    x = b.expand_dims(b.transpose(mel, [0, 2, 1]), [1])
    t = frames
    x = time_mask(x, length, t, "input_1")
    length, t = halve_length(length, "length_3"), _halve(t)
    x = b.unary("relu", b.conv(x, b.weight("subsampling.conv1.weight"), b.weight("subsampling.conv1.bias"),
                               strides=[2, 2], pad=[1, 1, 1, 1], name="input_3"), name="input_5")
    for stage in ("2", "3"):
        x = time_mask(x, length, t, f"input_{stage}_masked")
        length, t = halve_length(length, f"length_{stage}"), _halve(t)
        x = b.conv(x, b.weight(f"subsampling.dw{stage}.weight"), b.weight(f"subsampling.dw{stage}.bias"),
                   strides=[2, 2], pad=[1, 1, 1, 1], groups=ch, name=f"input_dw{stage}")
        x = b.conv(x, b.weight(f"subsampling.pw{stage}.weight"), b.weight(f"subsampling.pw{stage}.bias"),
                   strides=[1, 1], pad=[0, 0, 0, 0], name=f"input_pw{stage}")
        x = b.unary("relu", x, name=f"input_relu{stage}")
    f3 = _subsampled(n_mels)
    ane = layout == "ane"
    if ane:
        x = b.reshape(b.transpose(x, [0, 1, 3, 2]), [1, ch * f3, 1, t])
        x = pointwise(b, x, "subsampling.out", name="x_1")
    else:
        x = b.reshape(b.transpose(x, [0, 2, 1, 3]), [1, t, ch * f3])
        x = b.linear(x, "subsampling.out", name="x_1")

    valid = b.arange_mask(t, length, "pad_mask")                  # [1, T] bool
    pe = relative_positions(t, d)
    for i in range(int(c["num_layers"])):
        x = conformer_block(b, x, valid, pe, c, i, t, ane)
    if int(c["output_dim"]) != d:
        x = pointwise(b, x, "output", name="x_out") if ane else b.linear(x, "output", name="x_out")
    if ane:
        x = b.binary("mul", x, b.mask_as_float(b.expand_dims(valid, [1, 2])))
        x = b.squeeze(x, [2], name="encoder_out")
    else:
        x = b.binary("mul", x, b.mask_as_float(b.expand_dims(valid, [2])))
        x = b.transpose(x, [0, 2, 1], name="encoder_out")
    f.output(x, "encoder")
    f.output(length, "encoder_length")
    return f, [Feature("encoder", "fp32", [1, out_dim, t]), Feature("encoder_length", "int32", [1])]


def pointwise(b: Converter, x: Var, path: str, name: Optional[str] = None) -> Var:
    """A linear layer of the channel-first form: a 1x1 convolution over [1, C, 1, T]."""
    w = b.weights.get(path + ".weight")
    weight = b.weight(path + ".weight", shape=w.shape[:2] + (1, 1))
    bias = b.weight(path + ".bias") if path + ".bias" in b.weights else None
    return b.conv(x, weight, bias, strides=[1, 1], pad=[0, 0, 0, 0], name=name)


def conformer_block(b: Converter, x: Var, valid: Var, pe: np.ndarray, c: dict, i: int, t: int, ane: bool) -> Var:
    f = b.f
    p = f"layers.{i}."
    n = f"layers_{i}_"
    d, heads = int(c["d_model"]), int(c["num_heads"])
    dk = d // heads
    eps = float(c["layer_norm_eps"])
    norm_axes = [1] if ane else [-1]

    def norm(x, which):
        return b.layer_norm(x, p + which, eps, axes=norm_axes, name=n + which)

    def dense(x, path, name):
        return pointwise(b, x, p + path, name=name) if ane else b.linear(x, p + path, name=name)

    def feed_forward(x, which):
        h = norm(x, which + "_norm")
        h = b.unary("silu", dense(h, which + ".linear1", n + which + "_linear1"), name=n + which + "_silu")
        h = dense(h, which + ".linear2", n + which + "_linear2")
        return b.binary("add", x, b.binary("mul", h, b.fconst(0.5)), name=n + which + "_residual")

    x = feed_forward(x, "ff1")

    # Multi-head self-attention with relative positions.
    h = norm(x, "attn_norm")
    q = dense(h, "attn.linear_q", n + "q")
    k = dense(h, "attn.linear_k", n + "k")
    v = dense(h, "attn.linear_v", n + "v")
    # The position projection of constant encodings is constant: the converter folds it.
    proj = relative_positions_projection(b, p, pe)                                   # [2T-1, d]
    key_padding = b.unary("logical_not", b.expand_dims(valid, [1, 2]), name=n + "key_padding")
    if ane:
        qu = b.reshape(b.binary("add", q, b.weight(p + "attn.pos_bias_u", shape=(1, d, 1, 1))), [1, heads, dk, t])
        qv = b.reshape(b.binary("add", q, b.weight(p + "attn.pos_bias_v", shape=(1, d, 1, 1))), [1, heads, dk, t])
        kh = b.reshape(k, [1, heads, dk, t])
        vh = b.reshape(v, [1, heads, dk, t])
        positions = b.fconst(proj.reshape(2 * t - 1, heads, dk).transpose(1, 2, 0)[None],
                             name=n + "pos" + ("_to_fp16" if f.fp16 else ""))            # [1, H, dk, 2T-1]
        ac = b.matmul(qu, kh, transpose_x=True, name=n + "matrix_ac")
        bd = b.matmul(qv, positions, transpose_x=True, name=n + "matrix_bd")
    else:
        qh = b.reshape(q, [1, t, heads, dk])
        kh = b.transpose(b.reshape(k, [1, t, heads, dk]), [0, 2, 1, 3])
        vh = b.transpose(b.reshape(v, [1, t, heads, dk]), [0, 2, 1, 3])
        qu = b.transpose(b.binary("add", qh, b.weight(p + "attn.pos_bias_u")), [0, 2, 1, 3])
        qv = b.transpose(b.binary("add", qh, b.weight(p + "attn.pos_bias_v")), [0, 2, 1, 3])
        positions = b.fconst(proj.reshape(2 * t - 1, heads, dk).transpose(1, 2, 0),
                             name=n + "pos" + ("_to_fp16" if f.fp16 else ""))            # [H, dk, 2T-1]
        ac = b.matmul(qu, kh, transpose_y=True, name=n + "matrix_ac")
        bd = b.matmul(qv, positions, name=n + "matrix_bd")
    # Relative shift: pad one zero column in front, view as [.., 2T, T], drop the first
    # row, view as [.., T, 2T-1], keep the first T columns.
    bd = f.op("pad", n + "bd_pad", x=bd, params={"pad": ([0, 0, 0, 0, 0, 0, 1, 0], "int32"),
                                                 "mode": ("constant", "string"), "constant_val": (0.0, f.float_type)})
    bd = b.reshape(bd, [1, heads, 2 * t, t])
    bd = b.slice(bd, [0, 0, 1, 0], [1, heads, 2 * t, t], end_mask=[True, True, True, True])
    bd = b.reshape(bd, [1, heads, t, 2 * t - 1])
    bd = b.slice(bd, [0, 0, 0, 0], [1, heads, t, t], end_mask=[True, True, True, False], name=n + "matrix_bd_shifted")
    scores = b.binary("mul", b.binary("add", ac, bd), b.fconst(1.0 / math.sqrt(dk)), name=n + "scores")
    scores = b.select(key_padding, b.fconst(-10000.0), scores, name=n + "scores_masked")
    attn = b.softmax(scores, -1, name=n + "attn_weights")
    attn = b.select(key_padding, b.fconst(0.0), attn, name=n + "attn_masked")
    if ane:
        out = b.matmul(vh, attn, transpose_y=True, name=n + "context")               # [1, H, dk, T]
        out = b.reshape(out, [1, d, 1, t])
    else:
        out = b.matmul(attn, vh, name=n + "context")                                 # [1, H, T, dk]
        out = b.reshape(b.transpose(out, [0, 2, 1, 3]), [1, t, d])
    x = b.binary("add", x, dense(out, "attn.linear_out", n + "attn_out"), name=n + "attn_residual")

    # Convolution module.
    h = norm(x, "conv_norm")
    kernel = int(c["conv_kernel"])
    pad = (kernel - 1) // 2
    dw_weight, dw_bias = fold_batch_norm(
        b.weights.get(p + "conv.depthwise.weight"), b.weights.get(p + "conv.depthwise.bias"),
        b.weights.get(p + "conv.batch_norm.weight"), b.weights.get(p + "conv.batch_norm.bias"),
        b.weights.get(p + "conv.batch_norm.running_mean"), b.weights.get(p + "conv.batch_norm.running_var"),
        float(c["batch_norm_eps"]))
    if ane:
        h = pointwise(b, h, p + "conv.pointwise1", name=n + "conv_pw1")
        h = b.glu(h, 1, n + "conv_glu")
        h = b.select(b.unary("logical_not", b.expand_dims(valid, [1, 2])), b.fconst(0.0), h)
        h = b.conv(h, b.weight(p + "conv.depthwise.weight", dw_weight.reshape(d, 1, 1, kernel)),
                   b.weight(p + "conv.depthwise.bias", dw_bias), strides=[1, 1], pad=[0, 0, pad, pad], groups=d,
                   name=n + "conv_dw")
        h = b.unary("silu", h, name=n + "conv_silu")
        h = pointwise(b, h, p + "conv.pointwise2", name=n + "conv_pw2")
    else:
        h = b.transpose(h, [0, 2, 1])
        h = b.conv(h, b.weight(p + "conv.pointwise1.weight"), b.weight(p + "conv.pointwise1.bias"),
                   strides=[1], pad=[0, 0], name=n + "conv_pw1")
        h = b.glu(h, 1, n + "conv_glu")
        h = b.select(b.unary("logical_not", b.expand_dims(valid, [1])), b.fconst(0.0), h)
        h = b.conv(h, b.weight(p + "conv.depthwise.weight", dw_weight), b.weight(p + "conv.depthwise.bias", dw_bias),
                   strides=[1], pad=[pad, pad], groups=d, name=n + "conv_dw")
        h = b.unary("silu", h, name=n + "conv_silu")
        h = b.conv(h, b.weight(p + "conv.pointwise2.weight"), b.weight(p + "conv.pointwise2.bias"),
                   strides=[1], pad=[0, 0], name=n + "conv_pw2")
        h = b.transpose(h, [0, 2, 1])
    x = b.binary("add", x, h, name=n + "conv_residual")

    x = feed_forward(x, "ff2")
    return norm(x, "out_norm")


def relative_positions_projection(b: Converter, p: str, pe: np.ndarray) -> np.ndarray:
    w = b.weights.get(p + "attn.linear_pos.weight")
    return pe @ w.T


# ---- decoder ---------------------------------------------------------------------------

def _ifzo_to_ifoz(w: np.ndarray) -> np.ndarray:
    """PyTorch's gate order (input, forget, cell, output) to the lstm op's (input, forget, output, cell)."""
    i, f, z, o = np.split(w, 4, axis=0)
    return np.concatenate([i, f, o, z], axis=0)


def decoder(config: dict, weights: Weights, *, opset="ios17", precision="fp16") -> Tuple[Function, List[Feature]]:
    """targets [1, 1], target_length [1], h_in, c_in [L, 1, H] -> decoder [1, H, 1], h_out, c_out [L, 1, H]."""
    c = config
    f = Function(opset=opset, compute_precision=precision)
    b = Converter(f, weights)
    vocab, blank, hidden, layers = (int(c[k]) for k in ("vocab_size", "blank_id", "hidden_size", "num_layers"))
    targets = f.input("targets", "int32", [1, 1])
    f.input("target_length", "int32", [1])
    h_in = f.input("h_in", "fp32", [layers, 1, hidden])
    c_in = f.input("c_in", "fp32", [layers, 1, hidden])

    # torch.where(targets == blank_id, vocab_size, targets), then the embedding (a gather).
    is_blank = f.op("equal", "is_blank", x=targets, y=b.iconst(blank))
    ids = b.select(is_blank, b.iconst(np.full((1, 1), vocab)), targets, name="ids")
    x = f.op("gather", "embedded", x=b.weight("embedding.weight"), indices=ids,
             params={"axis": (0, "int32"), "batch_dims": (0, "int32"), "validate_indices": (False, "bool")})
    x = b.transpose(x, [1, 0, 2], name="embedded_batch_first_transpose")
    # The lstm op of iOS 15/16 computes in float32 only: the converter keeps it there.
    lstm_fp16 = opset >= "ios17" or not f.fp16

    def to_lstm(v, name):
        return v if lstm_fp16 or v.dtype == "fp32" else f.cast(v, "fp32", name=name + "_to_fp32")

    hs = f.op("split", "h_in_split", x=h_in, params={"axis": (0, "int32"), "num_splits": (layers, "int32")})
    cs = f.op("split", "c_in_split", x=c_in, params={"axis": (0, "int32"), "num_splits": (layers, "int32")})
    hs = hs if isinstance(hs, tuple) else (hs,)
    cs = cs if isinstance(cs, tuple) else (cs,)
    h_out, c_out = [], []
    x = to_lstm(x, "embedded")
    for layer in range(layers):
        name = f"lstm_lstm_layer_{layer}" if layer < layers - 1 else "lstm_batch_first"
        w_dtype = f.float_type if lstm_fp16 else "fp32"
        suffix = "_to_fp16" if w_dtype == "fp16" else ""

        def lstm_const(array, what):
            return f.const(array, w_dtype, name=f"{name}_{what}{suffix}")

        w_ih = lstm_const(_ifzo_to_ifoz(weights.get(f"lstm.weight_ih_l{layer}")), "weight_ih")
        w_ih.source = f"lstm.weight_ih_l{layer}"
        w_ih.source_transform = _ifzo_to_ifoz
        w_hh = lstm_const(_ifzo_to_ifoz(weights.get(f"lstm.weight_hh_l{layer}")), "weight_hh")
        w_hh.source = f"lstm.weight_hh_l{layer}"
        w_hh.source_transform = _ifzo_to_ifoz
        bias = lstm_const(_ifzo_to_ifoz(weights.get(f"lstm.bias_ih_l{layer}") + weights.get(f"lstm.bias_hh_l{layer}")),
                          "bias")
        h0 = to_lstm(b.squeeze(hs[layer], [0], name=f"{name}_lstm_h0_squeeze"), f"{name}_h0")
        c0 = to_lstm(b.squeeze(cs[layer], [0], name=f"{name}_lstm_c0_squeeze"), f"{name}_c0")
        x, h, cc = f.op("lstm", name, x=x, initial_h=h0, initial_c=c0, weight_ih=w_ih, weight_hh=w_hh, bias=bias,
                        params={"direction": ("forward", "string"), "output_sequence": (True, "bool")})
        h_out.append(h)
        c_out.append(cc)
    h = f.op("stack", "h_stacked", values=h_out, params={"axis": (0, "int32")})
    cc = f.op("stack", "c_stacked", values=c_out, params={"axis": (0, "int32")})
    # out.transpose(1, 2) after the batch-first transpose: merged into one transpose.
    out = b.transpose(x, [1, 2, 0], name="decoder_out")
    if not lstm_fp16 and f.fp16:
        out, h, cc = (f.cast(v, "fp16", name=v.name + "_to_fp16") for v in (out, h, cc))
    f.output(out, "decoder")
    f.output(h, "h_out")
    f.output(cc, "c_out")
    state = [layers, 1, hidden]
    return f, [Feature("decoder", "fp32", [1, hidden, 1]), Feature("h_out", "fp32", state),
               Feature("c_out", "fp32", state)]


# ---- joint -----------------------------------------------------------------------------

_ACTIVATIONS = {"relu": "relu", "tanh": "tanh", "silu": "silu"}


def joint(config: dict, weights: Weights, *, opset="ios17", precision="fp16", layout="ane") -> Tuple[Function, List[Feature]]:
    """encoder_step [1, E, 1], decoder_step [1, H, 1] -> token_id, token_prob, duration [1, 1, 1]
    (and top_k_ids, top_k_logits [K] when top_k > 0)."""
    c = config
    f = Function(opset=opset, compute_precision=precision)
    b = Converter(f, weights)
    enc_dim, dec_dim = int(c["encoder_dim"]), int(c["decoder_dim"])
    vocab, blank, top_k = int(c["vocab_size"]), int(c["blank_id"]), int(c.get("top_k", 0))
    tokens_n = vocab + 1
    enc_in = f.input("encoder_step", "fp32", [1, enc_dim, 1])
    dec_in = f.input("decoder_step", "fp32", [1, dec_dim, 1])
    ane = layout == "ane"
    if ane:
        enc = pointwise(b, b.expand_dims(enc_in, [3]), "enc", name="enc_proj")       # [1, J, 1, 1]
        dec = pointwise(b, b.expand_dims(dec_in, [3]), "pred", name="pred_proj")
        hidden = b.binary("add", enc, dec, name="joint_sum")
    else:
        enc = b.linear(b.transpose(enc_in, [0, 2, 1]), "enc", name="enc_proj")      # [1, 1, J]
        dec = b.linear(b.transpose(dec_in, [0, 2, 1]), "pred", name="pred_proj")
        hidden = b.binary("add", b.expand_dims(enc, [2]), b.expand_dims(dec, [1]), name="joint_sum")
    hidden = b.unary(_ACTIVATIONS[c.get("activation", "relu")], hidden, name="joint_act")
    if ane:
        logits = pointwise(b, hidden, "out", name="logits")                           # [1, V+1+D, 1, 1]
        axis = 1
        token_logits = b.slice(logits, [0, 0, 0, 0], [1, tokens_n, 1, 1], end_mask=[True, False, True, True],
                               name="token_logits")
        duration_logits = b.slice(logits, [0, tokens_n, 0, 0], [1, 0, 1, 1], end_mask=[True, True, True, True],
                                  name="duration_logits")
    else:
        logits = b.linear(hidden, "out", name="logits")                               # [1, 1, 1, V+1+D]
        axis = -1
        token_logits = b.slice(logits, [0, 0, 0, 0], [1, 1, 1, tokens_n], end_mask=[True, True, True, False],
                               name="token_logits")
        duration_logits = b.slice(logits, [0, 0, 0, tokens_n], [1, 1, 1, 0], end_mask=[True, True, True, True],
                                  name="duration_logits")
    token = b.argmax(token_logits, axis, name="token")                                # [1, 1, 1] int32
    probs = b.softmax(token_logits, axis, name="token_probs")
    picked = f.op("gather_along_axis", "token_prob_1", x=probs, indices=b.expand_dims(token, [axis]),
                  params={"axis": (axis, "int32"), "validate_indices": (False, "bool")})
    prob = b.squeeze(picked, [axis], name="token_prob_2")
    duration = b.argmax(duration_logits, axis, name="duration_1")

    def external(ids, name):
        is_blank = f.op("equal", name + "_is_blank", x=ids, y=b.iconst(vocab))
        return b.select(is_blank, b.iconst(blank), ids, name=name)

    f.output(external(token, "token_id_1"), "token_id")
    f.output(prob, "token_prob")
    f.output(duration, "duration")
    outputs = [Feature("token_id", "int32", [1, 1, 1]), Feature("token_prob", "fp32", [1, 1, 1]),
               Feature("duration", "int32", [1, 1, 1])]
    if top_k > 0:
        values, ids = f.op("topk", "top_k", x=token_logits, params={
            "k": (top_k, "int32"), "axis": (axis, "int32"), "ascending": (False, "bool"), "sort": (True, "bool"),
            "return_indices": (True, "bool")})
        f.output(external(b.reshape(ids, [top_k]), "top_k_ids_1"), "top_k_ids")
        f.output(b.reshape(values, [top_k], name="top_k_logits_1"), "top_k_logits")
        outputs += [Feature("top_k_ids", "int32", [top_k]), Feature("top_k_logits", "fp32", [top_k])]
    return f, outputs
