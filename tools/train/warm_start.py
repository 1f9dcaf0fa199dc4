"""Float weights from an exported model set, and a deeper encoder that starts
out computing exactly what the shallower one did.

An exported set (e.g. models/corvel-tdt-0.6b-v3) keeps its weight matrices in
8 bits with per-row scales; reading it back gives the float model that the
engine runs, which training can start from.

A new encoder (other hyper-parameters, fresh weights) can be put under the
prediction network, joint and CTC head of a trained model (`with_new_encoder`):
they keep what they learned, and the new encoder is first taught to give what
the old one gave (train.py's teacher loss).

Deepening inserts new Conformer blocks after existing ones. A new block's
residual branches end in zeroed projections, so it passes its input through;
its final layer norm takes over the parameters of the preceding block's, whose
own becomes plain (unit scale, no shift). The preceding block then hands on
normalised frames, which the new block's norm maps as the old one did.
"""

from __future__ import annotations

import json
import os

import numpy as np
import torch

from model_set import ModelSet

PARTS = {"encoder": "Encoder.mlmodelc", "decoder": "Decoder.mlmodelc", "joint": "JointDecisionv3.mlmodelc"}


def read_tensors(directory: str) -> tuple[dict, dict[str, torch.Tensor]]:
    """(hyper-parameters, float32 tensors by name) of a compiled-model directory."""
    with open(os.path.join(directory, "model.json")) as f:
        desc = json.load(f)
    with open(os.path.join(directory, desc["weights"]["file"]), "rb") as f:
        blob = f.read()
    if len(blob) != desc["weights"]["bytes"]:
        raise ValueError(f"{directory}: weight file is {len(blob)} bytes, the description says "
                         f"{desc['weights']['bytes']}")
    raw: dict[str, np.ndarray] = {}
    types = {"float32": np.float32, "int8": np.int8, "float16": np.float16, "int32": np.int32,
             "uint8": np.uint8}
    for t in desc["tensors"]:
        if t["type"] not in types:
            raise ValueError(f"{directory}: tensor {t['name']} has type {t['type']}, not read here")
        data = np.frombuffer(blob, dtype=np.dtype(types[t["type"]]).newbyteorder("<"),
                             count=int(np.prod(t["shape"])) if t["shape"] else 1, offset=t["offset"])
        raw[t["name"]] = data.reshape(t["shape"])
    out: dict[str, torch.Tensor] = {}
    for name, values in raw.items():
        if name.endswith(".scale") and name[:-6] in raw:
            continue
        if values.dtype == np.int8 and name + ".scale" in raw:
            scale = raw[name + ".scale"].astype(np.float32)
            values = values.reshape(values.shape[0], -1).astype(np.float32) * scale[:, None]
            values = values.reshape(raw[name].shape)
        out[name] = torch.from_numpy(np.array(values, dtype=np.float32))
    return desc["hyperParameters"], out


def from_export(directory: str) -> ModelSet:
    """The float model of an exported set (the CTC head, never exported, starts fresh)."""
    enc_hp, enc = read_tensors(os.path.join(directory, PARTS["encoder"]))
    dec_hp, dec = read_tensors(os.path.join(directory, PARTS["decoder"]))
    joint_hp, joint = read_tensors(os.path.join(directory, PARTS["joint"]))
    hp = {
        "n_mels": enc_hp["n_mels"], "subsampling_channels": enc_hp["subsampling_channels"],
        "d_model": enc_hp["d_model"], "num_layers": enc_hp["num_layers"], "num_heads": enc_hp["num_heads"],
        "ffn_dim": enc_hp["ffn_dim"], "conv_kernel": enc_hp["conv_kernel"],
        "joint_activation": joint_hp["activation"],
    }
    model = ModelSet(dec_hp["vocab_size"], hp)
    for module, tensors in ((model.encoder, enc), (model.decoder, dec), (model.joint, joint)):
        state = module.state_dict()
        missing = [k for k in state if k not in tensors and not k.endswith("num_batches_tracked")]
        if missing:
            raise ValueError(f"{directory}: tensors missing: {missing[:5]}")
        for k, v in tensors.items():
            if k not in state or state[k].shape != v.shape:
                raise ValueError(f"{directory}: tensor {k} does not fit the model")
            state[k] = v
        module.load_state_dict(state)
    return model


def deepen(model: ModelSet, every: int = 1) -> ModelSet:
    """A model whose encoder has one new block after every `every` existing
    blocks, computing the same function as `model` (up to rounding)."""
    old_layers = model.hp["num_layers"]
    new_after = [i for i in range(old_layers) if (i + 1) % every == 0]
    hp = dict(model.hp, num_layers=old_layers + len(new_after))
    deeper = ModelSet(model.vocab_size, hp)
    src = model.state_dict()
    dst = deeper.state_dict()
    for k, v in src.items():
        if not k.startswith("encoder.layers."):
            dst[k] = v.clone()
    target = 0
    for i in range(old_layers):
        prefix_old, prefix_new = f"encoder.layers.{i}.", f"encoder.layers.{target}."
        for k, v in src.items():
            if k.startswith(prefix_old):
                dst[prefix_new + k[len(prefix_old):]] = v.clone()
        target += 1
        if i in new_after:
            fresh = f"encoder.layers.{target}."
            for name in ("ff1.linear2", "ff2.linear2", "attn.linear_out", "conv.pointwise2"):
                dst[fresh + name + ".weight"].zero_()
                dst[fresh + name + ".bias"].zero_()
            for p in ("weight", "bias"):
                dst[fresh + "out_norm." + p] = dst[prefix_new + "out_norm." + p].clone()
            dst[prefix_new + "out_norm.weight"].fill_(1.0)
            dst[prefix_new + "out_norm.bias"].zero_()
            target += 1
    deeper.load_state_dict(dst)
    return deeper


ENCODER_HPARAMS = ("n_mels", "subsampling_channels", "d_model", "num_layers", "num_heads", "ffn_dim",
                   "conv_kernel")


def with_new_encoder(weights: dict[str, torch.Tensor], hp: dict, vocab_size: int, seed: int = 1) -> ModelSet:
    """A model of hyper-parameters `hp` whose prediction network, joint and CTC
    head are those in `weights` (a model's state) and whose encoder is fresh.
    The encoder's output width (what the joint reads) is the same for every
    encoder, so the joint fits any of them."""
    torch.manual_seed(seed)
    model = ModelSet(vocab_size, hp)
    state = model.state_dict()
    kept = 0
    for k, v in weights.items():
        if k.startswith("encoder."):
            continue
        if k not in state or state[k].shape != v.shape:
            raise ValueError(f"tensor {k} does not fit the new model")
        state[k] = v.clone()
        kept += 1
    if not kept:
        raise ValueError("no prediction network or joint in the weights")
    model.load_state_dict(state)
    return model
