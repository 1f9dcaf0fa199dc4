"""Where the weights of a network come from: our own compiled models, PyTorch modules,
or random values of the right shapes (numpy only)."""

import json
import os
from typing import Dict, Tuple

import numpy as np

from .convert import Weights

_NUMPY = {"float32": "<f4", "float16": "<f2", "int8": "i1", "uint8": "u1", "int32": "<i4"}


def read_native(directory: str) -> Tuple[str, dict, Weights]:
    """(kind, hyper-parameters, weights) of a directory in our compiled-model format
    (docs/model-format.md). 8-bit matrices stay quantised (Weights.int8); 4-bit ones are
    expanded to float."""
    with open(os.path.join(directory, "model.json")) as f:
        description = json.load(f)
    blob = np.memmap(os.path.join(directory, description["weights"]["file"]), dtype=np.uint8, mode="r")
    raw: Dict[str, Tuple[str, np.ndarray]] = {}
    for t in description["tensors"]:
        data = blob[t["offset"]:t["offset"] + t["bytes"]]
        shape = t["shape"]
        if t["type"] == "int4":
            count = int(np.prod(shape))
            nibbles = np.empty(2 * data.size, dtype=np.int8)
            nibbles[0::2] = (data & 0x0F).astype(np.int8)
            nibbles[1::2] = (data >> 4).astype(np.int8)
            nibbles = np.where(nibbles >= 8, nibbles - 16, nibbles).astype(np.int8)
            raw[t["name"]] = ("int4", nibbles[:count].reshape(shape))
        else:
            raw[t["name"]] = (t["type"], np.frombuffer(data.tobytes(), dtype=_NUMPY[t["type"]]).reshape(shape))
    arrays, int8 = {}, {}
    for name, (type_, value) in raw.items():
        if name.endswith(".scale") and name[:-6] in raw:
            continue
        if type_ == "int8":
            int8[name] = (value, raw[name + ".scale"][1].astype(np.float32))
        elif type_ == "int4":
            scale = raw[name + ".scale"][1].astype(np.float64)
            rows = value.reshape(value.shape[0], -1).astype(np.float64)
            group = rows.shape[1] // scale.shape[1]
            arrays[name] = (rows * np.repeat(scale, group, axis=1)).reshape(value.shape)
        else:
            arrays[name] = value.astype(np.float64)
    return description["kind"], description["hyperParameters"], Weights(arrays, int8)


def write_native_float32(src: str, out: str) -> None:
    """A copy of a compiled model in our own format whose 8-bit and 4-bit matrices are
    stored as the float32 values they stand for (their scales dropped)."""
    with open(os.path.join(src, "model.json")) as f:
        description = json.load(f)
    _, _, weights = read_native(src)
    os.makedirs(out, exist_ok=True)
    table, offset = [], 64
    with open(os.path.join(out, "coremldata.bin"), "wb") as f:
        f.write(b"TSRWGT01" + bytes(56))
        for t in description["tensors"]:
            name = t["name"]
            if name.endswith(".scale") and name[:-6] in weights:
                continue
            data = np.ascontiguousarray(weights.get(name), dtype="<f4").tobytes()
            f.write(data + bytes(-len(data) % 64))
            table.append({"name": name, "type": "float32", "shape": t["shape"], "offset": offset, "bytes": len(data)})
            offset += len(data) + (-len(data) % 64)
    description["tensors"] = table
    description["weights"] = {"file": "coremldata.bin", "bytes": offset}
    with open(os.path.join(out, "model.json"), "w") as f:
        json.dump(description, f, indent=2)
        f.write("\n")


def expanded(weights: Weights) -> Weights:
    """The same weights with quantised matrices as floats (written as plain constants)."""
    return Weights({**weights.arrays, **{k: weights.get(k) for k in weights.int8}})


def from_state_dict(state_dict) -> Weights:
    """Weights of a PyTorch module (state_dict values are tensors)."""
    return Weights({k: v.detach().cpu().double().numpy() for k, v in state_dict.items()
                    if not k.endswith("num_batches_tracked")})


def _subsampled(n):
    for _ in range(3):
        n = (n - 1) // 2 + 1
    return n


def random_weights(kind: str, c: dict, seed: int = 1234) -> Weights:
    """Random weights with the state_dict names and shapes of a network: uniform in
    +-1/sqrt(fan-in) like a fresh layer; norms 1 and 0; batch-norm statistics 0 and 1."""
    rng = np.random.default_rng(seed)
    w: Dict[str, np.ndarray] = {}

    def uniform(name, shape, fan_in):
        bound = np.float32(1.0 / np.sqrt(max(fan_in, 1)))
        values = rng.random(size=shape, dtype=np.float32)
        values *= 2 * bound
        values -= bound
        w[name] = values

    def linear(prefix, out, inp, bias=True):
        uniform(prefix + ".weight", (out, inp), inp)
        if bias:
            uniform(prefix + ".bias", (out,), inp)

    def norm(prefix, width):
        w[prefix + ".weight"] = np.ones(width, dtype=np.float32)
        w[prefix + ".bias"] = np.zeros(width, dtype=np.float32)

    if kind == "encoder":
        ch, d, heads, ffn, k = (int(c[x]) for x in ("subsampling_channels", "d_model", "num_heads", "ffn_dim",
                                                     "conv_kernel"))
        uniform("subsampling.conv1.weight", (ch, 1, 3, 3), 9)
        uniform("subsampling.conv1.bias", (ch,), 9)
        for s in ("2", "3"):
            uniform(f"subsampling.dw{s}.weight", (ch, 1, 3, 3), 9)
            uniform(f"subsampling.dw{s}.bias", (ch,), 9)
            uniform(f"subsampling.pw{s}.weight", (ch, ch, 1, 1), ch)
            uniform(f"subsampling.pw{s}.bias", (ch,), ch)
        linear("subsampling.out", d, ch * _subsampled(int(c["n_mels"])))
        for i in range(int(c["num_layers"])):
            p = f"layers.{i}."
            for ff in ("ff1", "ff2"):
                norm(p + ff + "_norm", d)
                linear(p + ff + ".linear1", ffn, d)
                linear(p + ff + ".linear2", d, ffn)
            norm(p + "attn_norm", d)
            for name in ("linear_q", "linear_k", "linear_v", "linear_out"):
                linear(p + "attn." + name, d, d)
            linear(p + "attn.linear_pos", d, d, bias=False)
            uniform(p + "attn.pos_bias_u", (heads, d // heads), d)
            uniform(p + "attn.pos_bias_v", (heads, d // heads), d)
            norm(p + "conv_norm", d)
            uniform(p + "conv.pointwise1.weight", (2 * d, d, 1), d)
            uniform(p + "conv.pointwise1.bias", (2 * d,), d)
            uniform(p + "conv.depthwise.weight", (d, 1, k), k)
            uniform(p + "conv.depthwise.bias", (d,), k)
            norm(p + "conv.batch_norm", d)
            w[p + "conv.batch_norm.running_mean"] = np.zeros(d, dtype=np.float32)
            w[p + "conv.batch_norm.running_var"] = np.ones(d, dtype=np.float32)
            uniform(p + "conv.pointwise2.weight", (d, d, 1), d)
            uniform(p + "conv.pointwise2.bias", (d,), d)
            norm(p + "out_norm", d)
        if int(c["output_dim"]) != d:
            linear("output", int(c["output_dim"]), d)
    elif kind == "decoder":
        v, h, layers = int(c["vocab_size"]), int(c["hidden_size"]), int(c["num_layers"])
        uniform("embedding.weight", (v + 1, h), 1)
        for layer in range(layers):
            for which in ("ih", "hh"):
                uniform(f"lstm.weight_{which}_l{layer}", (4 * h, h), h)
                uniform(f"lstm.bias_{which}_l{layer}", (4 * h,), h)
    elif kind == "joint":
        e, h, j = int(c["encoder_dim"]), int(c["decoder_dim"]), int(c["joint_dim"])
        outputs = int(c["vocab_size"]) + 1 + len(c["durations"])
        linear("enc", j, e)
        linear("pred", j, h)
        linear("out", outputs, j)
    elif kind != "preprocessor":
        raise ValueError(f"unknown network kind {kind}")
    return Weights(w)
