"""Writes modules as compiled-model directories (docs/model-format.md)."""

import json
import os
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
    blob = bytearray(WEIGHT_MAGIC + bytes(ALIGNMENT - len(WEIGHT_MAGIC)))
    table = []
    for name, array in tensors:
        array = np.ascontiguousarray(array)
        if array.dtype not in _TENSOR_TYPES:
            raise ValueError(f"tensor {name!r} has unsupported dtype {array.dtype}")
        data = array.astype(array.dtype.newbyteorder("<"), copy=False).tobytes()
        offset = len(blob)
        blob += data
        blob += bytes(-len(blob) % ALIGNMENT)
        table.append({"name": name, "type": _TENSOR_TYPES[array.dtype], "shape": list(array.shape),
                      "offset": offset, "bytes": len(data)})
    root = {
        "format": FORMAT_NAME,
        "formatVersion": FORMAT_VERSION,
        "kind": kind,
        "hyperParameters": hyper_parameters,
        "inputs": inputs,
        "outputs": outputs,
        "metadata": dict(metadata or {}),
        "weights": {"file": WEIGHT_FILE, "bytes": len(blob)},
        "tensors": table,
    }
    with open(os.path.join(directory, WEIGHT_FILE), "wb") as f:
        f.write(blob)
    with open(os.path.join(directory, DESCRIPTION_FILE), "w") as f:
        json.dump(root, f, indent=2)
        f.write("\n")


def _state_tensors(module: torch.nn.Module) -> List[Tuple[str, np.ndarray]]:
    """The module's parameters and persistent buffers as float32, under their state_dict names
    (batch-norm step counters left out)."""
    out = []
    for name, value in module.state_dict().items():
        if name.endswith("num_batches_tracked"):
            continue
        out.append((name, value.detach().to(torch.float32).cpu().numpy()))
    return out


def export_preprocessor(module, directory: str, metadata=None) -> None:
    c = module.config
    write_compiled_model(
        directory, "preprocessor", c.to_json(),
        inputs=[feature("audio_signal", "float32", [1, -1]), feature("audio_length", "int32", [1])],
        outputs=[feature("mel", "float32", [1, c.n_mels, -1]), feature("mel_length", "int32", [1])],
        tensors=[], metadata=metadata)


def export_encoder(module, directory: str, metadata=None) -> None:
    c = module.config
    write_compiled_model(
        directory, "encoder", c.to_json(),
        inputs=[feature("mel", "float32", [1, c.n_mels, -1]), feature("mel_length", "int32", [1])],
        outputs=[feature("encoder", "float32", [1, c.output_dim, -1]),
                 feature("encoder_length", "int32", [1])],
        tensors=_state_tensors(module), metadata=metadata)


def export_decoder(module, directory: str, metadata=None) -> None:
    c = module.config
    state = [c.num_layers, 1, c.hidden_size]
    write_compiled_model(
        directory, "decoder", c.to_json(),
        inputs=[feature("targets", "int32", [1, 1]), feature("target_length", "int32", [1]),
                feature("h_in", "float32", state), feature("c_in", "float32", state)],
        outputs=[feature("decoder", "float32", [1, c.hidden_size, 1]),
                 feature("h_out", "float32", state), feature("c_out", "float32", state)],
        tensors=_state_tensors(module), metadata=metadata)


def export_joint(module, directory: str, metadata=None) -> None:
    c = module.config
    outputs = [feature("token_id", "int32", [1, 1, 1]), feature("token_prob", "float32", [1, 1, 1]),
               feature("duration", "int32", [1, 1, 1])]
    if c.top_k > 0:
        outputs += [feature("top_k_ids", "int32", [c.top_k]), feature("top_k_logits", "float32", [c.top_k])]
    write_compiled_model(
        directory, "joint", c.to_json(),
        inputs=[feature("encoder_step", "float32", [1, c.encoder_dim, 1]),
                feature("decoder_step", "float32", [1, c.decoder_dim, 1])],
        outputs=outputs, tensors=_state_tensors(module), metadata=metadata)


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
                     metadata: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    """Writes the four compiled-model directories of one model set into `out_dir`:
    Preprocessor.mlmodelc, `encoder_name`, Decoder.mlmodelc and `joint_name`.
    Modules are exported in eval mode as float32. Returns kind -> directory."""
    _check_set(preprocessor, encoder, decoder, joint)
    paths = {
        "preprocessor": os.path.join(out_dir, "Preprocessor.mlmodelc"),
        "encoder": os.path.join(out_dir, encoder_name),
        "decoder": os.path.join(out_dir, "Decoder.mlmodelc"),
        "joint": os.path.join(out_dir, joint_name),
    }
    modules = {"preprocessor": preprocessor, "encoder": encoder, "decoder": decoder, "joint": joint}
    writers = {"preprocessor": export_preprocessor, "encoder": export_encoder,
               "decoder": export_decoder, "joint": export_joint}
    for kind, module in modules.items():
        was_training = module.training
        module.eval()
        try:
            writers[kind](module, paths[kind], metadata)
        finally:
            module.train(was_training)
    return paths
