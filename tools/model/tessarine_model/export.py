"""Writes modules as compiled-model directories (docs/model-format.md)."""

import json
import os
import re
from typing import Dict, Iterable, List, Optional, Tuple

import numpy as np
import torch

FORMAT_NAME = "tessarine-compiled-model"
FORMAT_VERSION = 1
DESCRIPTION_FILE = "model.json"
WEIGHT_FILE = "coremldata.bin"
WEIGHT_MAGIC = b"TSRWGT01"
ALIGNMENT = 64

_TENSOR_TYPES = {np.dtype(np.float32): "float32", np.dtype(np.int32): "int32",
                 np.dtype(np.int8): "int8", np.dtype(np.uint8): "uint8",
                 np.dtype(np.float16): "float16"}

PRECISIONS = ("float32", "int8", "int4")


class Int4Tensor:
    """4-bit values (-8...7) of a tensor of `shape`, packed two per byte, low nibble first."""

    def __init__(self, values: np.ndarray):
        self.shape = list(values.shape)
        flat = values.astype(np.int8).reshape(-1)
        if flat.size % 2:
            flat = np.concatenate([flat, np.zeros(1, np.int8)])
        nibbles = (flat & 0x0F).astype(np.uint8)
        self.packed = (nibbles[0::2] | (nibbles[1::2] << 4)).astype(np.uint8)


def feature(name: str, type_: str, shape: Optional[List[int]] = None, optional: bool = False) -> dict:
    """A feature declaration; shape -1 marks a dimension of any length."""
    f = {"name": name, "type": type_}
    if shape is not None:
        f["shape"] = list(shape)
    if optional:
        f["optional"] = True
    return f


def write_compiled_model(directory: str, kind: str, hyper_parameters: dict, inputs: List[dict],
                         outputs: List[dict], tensors: Iterable[Tuple[str, np.ndarray]],
                         metadata: Optional[Dict[str, str]] = None) -> None:
    """Writes model.json and coremldata.bin; tensors are stored little-endian, row-major,
    each at a 64-byte aligned offset after the 64-byte header."""
    os.makedirs(directory, exist_ok=True)
    table = []
    # Streamed tensor by tensor, so a full-size model never sits in memory twice.
    with open(os.path.join(directory, WEIGHT_FILE), "wb") as f:
        f.write(WEIGHT_MAGIC + bytes(ALIGNMENT - len(WEIGHT_MAGIC)))
        offset = ALIGNMENT
        for name, array in tensors:
            if isinstance(array, Int4Tensor):
                type_name, shape, data = "int4", array.shape, array.packed.tobytes()
            else:
                array = np.ascontiguousarray(array)
                if array.dtype not in _TENSOR_TYPES:
                    raise ValueError(f"tensor {name!r} has unsupported dtype {array.dtype}")
                type_name, shape = _TENSOR_TYPES[array.dtype], list(array.shape)
                data = array.astype(array.dtype.newbyteorder("<"), copy=False).tobytes()
            f.write(data)
            padding = -len(data) % ALIGNMENT
            f.write(bytes(padding))
            table.append({"name": name, "type": type_name, "shape": shape, "offset": offset, "bytes": len(data)})
            offset += len(data) + padding
    root = {
        "format": FORMAT_NAME,
        "formatVersion": FORMAT_VERSION,
        "kind": kind,
        "hyperParameters": hyper_parameters,
        "inputs": inputs,
        "outputs": outputs,
        "metadata": dict(metadata or {}),
        "weights": {"file": WEIGHT_FILE, "bytes": offset},
        "tensors": table,
    }
    with open(os.path.join(directory, DESCRIPTION_FILE), "w") as f:
        json.dump(root, f, indent=2)
        f.write("\n")


# The weight matrices of each kind: what the 8-bit and 4-bit formats quantise.
# Everything else (biases, norms, convolution kernels, attention biases) stays float32.
_MATRICES = {
    "encoder": re.compile(r"subsampling\.(pw2|pw3|out)\.weight|layers\.\d+\.(ff[12]\.linear[12]|"
                          r"attn\.linear_(q|k|v|out|pos)|conv\.pointwise[12])\.weight|output\.weight"),
    "decoder": re.compile(r"lstm\.weight_(ih|hh)_l\d+"),
    "joint": re.compile(r"(enc|pred|out)\.weight"),
}


def quantize_int8(weight: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Symmetric 8-bit quantisation per output row (the first axis): (int8 values, float32 scales)
    with value = q * scale[row]."""
    rows = weight.reshape(weight.shape[0], -1).astype(np.float64)
    peak = np.abs(rows).max(axis=1)
    scale = np.where(peak > 0, peak / 127.0, 1.0)
    q = np.clip(np.round(rows / scale[:, None]), -127, 127).astype(np.int8)
    return q.reshape(weight.shape), scale.astype(np.float32)


def int4_group_size(inputs: int) -> int:
    """32 when it divides the row length, else its largest divisor below 32."""
    return next(g for g in range(32, 0, -1) if inputs % g == 0)


def quantize_int4(weight: np.ndarray) -> Tuple[Int4Tensor, np.ndarray]:
    """Symmetric 4-bit quantisation per group of consecutive inputs of each output row:
    (packed values, float32 scales [rows, inputs / group]) with value = q * scale[row, group]."""
    rows = weight.reshape(weight.shape[0], -1).astype(np.float64)
    group = int4_group_size(rows.shape[1])
    groups = rows.reshape(rows.shape[0], -1, group)
    peak = np.abs(groups).max(axis=2)
    scale = np.where(peak > 0, peak / 7.0, 1.0)
    q = np.clip(np.round(groups / scale[:, :, None]), -8, 7).astype(np.int8)
    return Int4Tensor(q.reshape(weight.shape)), scale.astype(np.float32)


def _state_tensors(module: torch.nn.Module, kind: str, precision: str = "float32") -> List[Tuple[str, object]]:
    """The module's parameters and persistent buffers under their state_dict names (batch-norm
    step counters left out): float32, except the weight matrices in 8 or 4 bits with a
    "<name>.scale" tensor when `precision` asks for it. The decoder's embedding is stored in
    8 bits (one scale per token) for both quantised precisions."""
    if precision not in PRECISIONS:
        raise ValueError(f"precision must be one of {PRECISIONS}, not {precision!r}")
    out = []
    for name, value in module.state_dict().items():
        if name.endswith("num_batches_tracked"):
            continue
        array = value.detach().to(torch.float32).cpu().numpy()
        embedding = kind == "decoder" and name == "embedding.weight"
        if precision == "float32" or not (embedding or _MATRICES[kind].fullmatch(name)):
            out.append((name, array))
        elif precision == "int8" or embedding:
            q, scale = quantize_int8(array)
            out += [(name, q), (name + ".scale", scale)]
        else:
            q, scale = quantize_int4(array)
            out += [(name, q), (name + ".scale", scale)]
    return out


def export_preprocessor(module, directory: str, metadata=None) -> None:
    c = module.config
    write_compiled_model(
        directory, "preprocessor", c.to_json(),
        inputs=[feature("audio_signal", "float32", [1, -1]), feature("audio_length", "int32", [1])],
        outputs=[feature("mel", "float32", [1, c.n_mels, -1]), feature("mel_length", "int32", [1])],
        tensors=[], metadata=metadata)


def export_encoder(module, directory: str, metadata=None, precision: str = "float32") -> None:
    c = module.config
    write_compiled_model(
        directory, "encoder", c.to_json(),
        inputs=[feature("mel", "float32", [1, c.n_mels, -1]), feature("mel_length", "int32", [1])],
        outputs=[feature("encoder", "float32", [1, c.output_dim, -1]),
                 feature("encoder_length", "int32", [1])],
        tensors=_state_tensors(module, "encoder", precision), metadata=metadata)


def export_decoder(module, directory: str, metadata=None, precision: str = "float32") -> None:
    c = module.config
    state = [c.num_layers, 1, c.hidden_size]
    write_compiled_model(
        directory, "decoder", c.to_json(),
        inputs=[feature("targets", "int32", [1, 1]), feature("target_length", "int32", [1]),
                feature("h_in", "float32", state), feature("c_in", "float32", state)],
        outputs=[feature("decoder", "float32", [1, c.hidden_size, 1]),
                 feature("h_out", "float32", state), feature("c_out", "float32", state)],
        tensors=_state_tensors(module, "decoder", precision), metadata=metadata)


def export_joint(module, directory: str, metadata=None, precision: str = "float32") -> None:
    c = module.config
    outputs = [feature("token_id", "int32", [1, 1, 1]), feature("token_prob", "float32", [1, 1, 1]),
               feature("duration", "int32", [1, 1, 1])]
    if c.top_k > 0:
        outputs += [feature("top_k_ids", "int32", [c.top_k]), feature("top_k_logits", "float32", [c.top_k])]
    write_compiled_model(
        directory, "joint", c.to_json(),
        inputs=[feature("encoder_step", "float32", [1, c.encoder_dim, 1]),
                feature("decoder_step", "float32", [1, c.decoder_dim, 1])],
        outputs=outputs, tensors=_state_tensors(module, "joint", precision), metadata=metadata)


def _check_set(preprocessor, encoder, decoder, joint) -> None:
    p, e, d, j = preprocessor.config, encoder.config, decoder.config, joint.config
    problems = []
    if p.n_mels != e.n_mels:
        problems.append(f"preprocessor n_mels {p.n_mels} != encoder n_mels {e.n_mels}")
    if e.output_dim != j.encoder_dim:
        problems.append(f"encoder output_dim {e.output_dim} != joint encoder_dim {j.encoder_dim}")
    if d.hidden_size != j.decoder_dim:
        problems.append(f"decoder hidden_size {d.hidden_size} != joint decoder_dim {j.decoder_dim}")
    if (d.vocab_size, d.blank_id) != (j.vocab_size, j.blank_id):
        problems.append("decoder and joint disagree on vocab_size or blank_id")
    if problems:
        raise ValueError("inconsistent model set: " + "; ".join(problems))


def export_model_set(preprocessor, encoder, decoder, joint, out_dir: str, *,
                     encoder_name: str = "Encoder.mlmodelc",
                     joint_name: str = "JointDecisionv3.mlmodelc",
                     metadata: Optional[Dict[str, str]] = None,
                     precision: str = "float32",
                     int4_encoder_name: Optional[str] = None) -> Dict[str, str]:
    """Writes the four compiled-model directories of one model set into `out_dir`:
    Preprocessor.mlmodelc, `encoder_name`, Decoder.mlmodelc and `joint_name`.
    Modules are exported in eval mode. `precision` is the storage of the weight
    matrices of the encoder, decoder and joint: "float32" (the default), "int8"
    (per output row scales) or "int4" (per group scales); everything else is float32.
    With `int4_encoder_name` (e.g. "EncoderInt4.mlmodelc") a 4-bit encoder is written
    there as well. Returns kind -> directory ("encoder_int4" for the extra encoder)."""
    if precision not in PRECISIONS:
        raise ValueError(f"precision must be one of {PRECISIONS}, not {precision!r}")
    _check_set(preprocessor, encoder, decoder, joint)
    paths = {
        "preprocessor": os.path.join(out_dir, "Preprocessor.mlmodelc"),
        "encoder": os.path.join(out_dir, encoder_name),
        "decoder": os.path.join(out_dir, "Decoder.mlmodelc"),
        "joint": os.path.join(out_dir, joint_name),
    }
    jobs = [("preprocessor", preprocessor, lambda m, p: export_preprocessor(m, p, metadata)),
            ("encoder", encoder, lambda m, p: export_encoder(m, p, metadata, precision)),
            ("decoder", decoder, lambda m, p: export_decoder(m, p, metadata, precision)),
            ("joint", joint, lambda m, p: export_joint(m, p, metadata, precision))]
    if int4_encoder_name:
        paths["encoder_int4"] = os.path.join(out_dir, int4_encoder_name)
        jobs.append(("encoder_int4", encoder, lambda m, p: export_encoder(m, p, metadata, "int4")))
    for key, module, write in jobs:
        was_training = module.training
        module.eval()
        try:
            write(module, paths[key])
        finally:
            module.train(was_training)
    return paths
