"""Writing networks and whole model sets as compiled ML-program directories."""

import json
import os
import shutil
from dataclasses import dataclass, field
from typing import Dict, Optional

from . import networks
from .compiled import ModelInfo, write_directory
from .compress import Compression, compress
from .convert import Weights
from .program import Function

FILE_NAMES = {"preprocessor": "Preprocessor.mlmodelc", "encoder": "Encoder.mlmodelc",
              "decoder": "Decoder.mlmodelc", "joint": "JointDecisionv3.mlmodelc"}
KINDS = tuple(FILE_NAMES)


@dataclass
class Options:
    """How a network is written. `precision` is the compute precision (fp16: fp16 weights and
    activations with casts at the inputs and outputs; fp32: everything fp32); `opset` the
    function's opset; `text` the program-text version ("1.0" older compilers, "1.3" newer)."""
    opset: str = "ios17"
    precision: str = "fp16"
    layout: str = "ane"
    compression: Compression = field(default_factory=Compression)
    text: str = "1.3"
    samples: int = 240000          # the preprocessor's default input length; fixes the encoder's frames
    max_samples: int = 480000


def default_options(kind: str, **overrides) -> Options:
    """The preprocessor computes in fp32 (it runs on the CPU only and feeds a log); the other
    networks in fp16, as converters produce them by default."""
    o = Options(precision="fp32" if kind == "preprocessor" else "fp16")
    for k, v in overrides.items():
        setattr(o, k, v)
    return o


def build(kind: str, config: dict, weights: Weights, options: Options, frames: Optional[int] = None):
    """The function of one network and its declared outputs (not yet compressed)."""
    if kind == "preprocessor":
        return networks.preprocessor(config, opset=options.opset, precision=options.precision,
                                     max_samples=options.max_samples, default_samples=options.samples)
    if kind == "encoder":
        if frames is None:
            raise ValueError("the encoder needs its number of input frames")
        return networks.encoder(config, weights, frames=frames, opset=options.opset, precision=options.precision,
                                layout=options.layout)
    if kind == "decoder":
        return networks.decoder(config, weights, opset=options.opset, precision=options.precision)
    if kind == "joint":
        return networks.joint(config, weights, opset=options.opset, precision=options.precision,
                              layout=options.layout)
    raise ValueError(f"unknown network kind {kind!r}")


def storage_name(function: Function, compression: Compression) -> str:
    base = "Float16" if function.fp16 else "Float32"
    return {"none": base, "int8": f"Mixed ({base}, Int8)", "int8_block": f"Mixed ({base}, Int8)",
            "int4_block": f"Mixed ({base}, Int4)", "lut4": f"Mixed ({base}, Palettized (4 bits))"}[compression.mode]


def write_network(kind: str, config: dict, weights: Weights, directory: str, options: Options,
                  frames: Optional[int] = None, info: Optional[ModelInfo] = None) -> Function:
    """Writes one network as a compiled ML-program directory; returns its function (with
    the decompressed values of compressed constants, for evaluation)."""
    function, outputs = build(kind, config, weights, options, frames)
    compress(function, options.compression, weights)
    info = info or ModelInfo()
    info.class_name = os.path.splitext(os.path.basename(os.path.normpath(directory)))[0]
    info.user_defined = {"com.github.apple.coremltools.source": "torch==2.5.0",
                         "com.github.apple.coremltools.source_dialect": "TorchScript",
                         "com.github.apple.coremltools.version": "8.3.0", **info.user_defined}
    write_directory(directory, function, outputs, info, storage_name(function, options.compression),
                    text_version=options.text)
    return function


def encoder_frames(preprocessor_config: dict, samples: int) -> int:
    return samples // int(preprocessor_config["hop_length"]) + 1


def write_model_set(out_dir: str, configs: Dict[str, dict], weights: Dict[str, Weights],
                    options: Dict[str, Options], names: Optional[Dict[str, str]] = None,
                    info: Optional[ModelInfo] = None, preprocessor: Optional[dict] = None) -> Dict[str, str]:
    """Writes the networks given in `configs` (kind -> hyper-parameters) into `out_dir` under
    the model set's file names (`names` overrides them, e.g. {"encoder": "EncoderInt4.mlmodelc"}).
    The encoder's input length follows the preprocessor's default input length (the
    preprocessor of `configs`, else `preprocessor`)."""
    os.makedirs(out_dir, exist_ok=True)
    names = {**FILE_NAMES, **(names or {})}
    paths = {}
    pre = configs.get("preprocessor", preprocessor)
    for kind, config in configs.items():
        frames = None
        if kind == "encoder":
            if pre is None:
                raise ValueError("the encoder's input length follows the preprocessor: give both")
            frames = encoder_frames(pre, options[kind].samples)
        path = os.path.join(out_dir, names[kind])
        write_network(kind, config, weights.get(kind, Weights({})), path, options[kind], frames,
                      ModelInfo(**vars(info)) if info else None)
        paths[kind] = path
    return paths


def copy_vocabulary(src_dir: str, out_dir: str) -> None:
    """Copies the top-level JSON and text files of a model set (the vocabulary)."""
    for name in os.listdir(src_dir):
        if name.endswith((".json", ".txt")) and os.path.isfile(os.path.join(src_dir, name)):
            shutil.copy2(os.path.join(src_dir, name), os.path.join(out_dir, name))


def write_vocabulary(path: str, vocab_size: int) -> None:
    """A stand-in vocabulary of `vocab_size` pieces (for random model sets)."""
    pieces = [("\u2581" if i % 3 == 0 else "") + f"p{i}" for i in range(vocab_size)]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({str(i): p for i, p in enumerate(pieces)}, f, ensure_ascii=False)
