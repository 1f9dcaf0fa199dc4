"""A compiled ML-program directory (NAME.mlmodelc/) as a Core ML compiler leaves it:

    model.mil                  the program text (text.py)
    weights/weight.bin         blob storage (blob.py), when the program has large constants
    metadata.json              the model description as JSON: input/output schema,
                               op histogram, versions (fields as mlmodel/src/DataType.cpp
                               and compiled models write them)
    coremldata.bin             the compiled description: a small container around the
                               serialised ModelDescription protobuf (see write_coremldata)
    analytics/coremldata.bin   a few key/value records about the model

What is verified and what is not is listed in docs/mlprogram-writer.md.
"""

import base64
import hashlib
import os
import shutil
import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from .blob import BlobWriter
from .program import Function, Program, Var
from .text import Printer

SPEC_VERSION = {"ios15": 6, "ios16": 7, "ios17": 8, "ios18": 9}
AVAILABILITY = {
    6: {"macOS": "12.0", "tvOS": "15.0", "visionOS": "1.0", "watchOS": "8.0", "iOS": "15.0", "macCatalyst": "15.0"},
    7: {"macOS": "13.0", "tvOS": "16.0", "visionOS": "1.0", "watchOS": "9.0", "iOS": "16.0", "macCatalyst": "16.0"},
    8: {"macOS": "14.0", "tvOS": "17.0", "visionOS": "1.0", "watchOS": "10.0", "iOS": "17.0", "macCatalyst": "17.0"},
    9: {"macOS": "15.0", "tvOS": "18.0", "visionOS": "2.0", "watchOS": "11.0", "iOS": "18.0", "macCatalyst": "18.0"},
}
# Ops whose newest definition is in a later opset are counted under it, the rest as Ios16
# (the histogram of an iOS 17 program holds "Ios17.conv" and "Ios16.relu").
_REDEFINED = {
    "ios17": {"cast", "clip", "inverse", "log", "rsqrt", "conv", "conv_transpose", "linear", "matmul",
              "batch_norm", "instance_norm", "l2_norm", "layer_norm", "local_response_norm",
              "reduce_argmax", "reduce_argmin", "gather", "gather_along_axis", "gather_nd", "scatter",
              "scatter_along_axis", "scatter_nd", "topk", "reshape", "reshape_like", "expand_dims",
              "squeeze", "reverse", "reverse_sequence", "sliding_windows", "transpose", "slice_by_index",
              "slice_by_size", "lstm", "gru", "rnn", "non_maximum_suppression", "elu", "leaky_relu",
              "linear_activation", "prelu", "scaled_tanh", "sigmoid_hard", "softplus_parametric",
              "thresholded_relu", "quantize", "dequantize"},
    "ios18": {"constexpr_blockwise_shift_scale", "constexpr_lut_to_dense", "constexpr_sparse_to_dense",
              "constexpr_lut_to_sparse", "constexpr_sparse_blockwise_shift_scale", "constexpr_cast",
              "gru", "slice_update", "scaled_dot_product_attention", "read_state", "coreml_update_state"},
}
_ARRAY_TYPES = {"fp32": ("Float32", 65568), "fp16": ("Float16", 65552), "fp64": ("Double", 65600),
                "int32": ("Int32", 131104)}


@dataclass
class Feature:
    """One input or output as the model description declares it. `ranges` (per dimension,
    upper -1 = unbounded) makes the shape flexible; `shape` is then the default."""
    name: str
    dtype: str
    shape: Sequence[int]
    ranges: Optional[Sequence[Tuple[int, int]]] = None
    description: str = ""


@dataclass
class ModelInfo:
    author: str = ""
    license: str = ""
    version: str = ""
    short_description: str = ""
    user_defined: Dict[str, str] = field(default_factory=dict)
    class_name: str = "model"


def histogram_key(op_type: str, opset: str) -> str:
    camel = op_type.split("_")[0] + "".join(p[:1].upper() + p[1:] for p in op_type.split("_")[1:])
    version = "ios16"
    for newer in ("ios17", "ios18"):
        if opset >= newer and op_type in _REDEFINED[newer]:
            version = newer
    if op_type == "constexpr_affine_dequantize" or (op_type.startswith("constexpr_") and opset < "ios18"):
        version = "ios16"
    return version[:1].upper() + version[1:] + "." + camel


# ---- metadata.json -------------------------------------------------------------------

def _json(value, indent=0) -> str:
    """JSON the way the compiler writes it: two-space indent, " : " between key and value,
    empty arrays as "[\\n\\n<indent>]", strings with non-ASCII characters kept as they are."""
    pad = "  " * indent
    inner = "  " * (indent + 1)
    if isinstance(value, dict):
        if not value:
            return "{\n\n" + pad + "}"
        items = [f'{inner}{_json(k)} : {_json(v, indent + 1)}' for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + pad + "}"
    if isinstance(value, list):
        if not value:
            return "[\n\n" + pad + "]"
        return "[\n" + ",\n".join(inner + _json(v, indent + 1) for v in value) + "\n" + pad + "]"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    text = str(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{text}"'


def _schema(feature: Feature) -> dict:
    data_type = _ARRAY_TYPES[feature.dtype][0]
    dims = " × ".join(str(d) for d in feature.shape)
    entry = {
        "hasShapeFlexibility": "1" if feature.ranges else "0",
        "isOptional": "0",
        "dataType": data_type,
        "formattedType": f"MultiArray ({data_type}{' ' + dims if dims else ''})",
        "shortDescription": feature.description,
        "shape": "[" + ", ".join(str(d) for d in feature.shape) + "]",
        "name": feature.name,
        "type": "MultiArray",
    }
    if feature.ranges:
        def one(lo, hi):
            return str(lo) if lo == hi else (f"{lo}..." if hi < 0 else f"{lo}...{hi}")
        entry["shapeFlexibility"] = " × ".join(one(lo, hi) for lo, hi in feature.ranges)
        entry["shapeRange"] = "[" + ", ".join(f"[{lo}, {hi}]" for lo, hi in feature.ranges) + "]"
    return entry


def _precision_name(types: List[str]) -> str:
    names = [n for t, n in (("fp16", "Float16"), ("fp32", "Float32"), ("int32", "Int32")) if t in types]
    return names[0] if len(names) == 1 else f"Mixed ({', '.join(names)})"


def metadata_json(function: Function, inputs: List[Feature], outputs: List[Feature], info: ModelInfo,
                  storage: str) -> str:
    spec = SPEC_VERSION[function.opset]
    histogram: Dict[str, int] = {}
    for op in function.ops:
        if op.type != "const":
            key = histogram_key(op.type, function.opset)
            histogram[key] = histogram.get(key, 0) + 1
    compute = sorted({v.dtype for op in function.ops if op.type not in ("const",) and
                      not op.type.startswith("constexpr_") for v in op.outputs} & {"fp16", "fp32", "int32"})
    user = dict(info.user_defined)
    root = {
        "metadataOutputVersion": "3.0",
        "storagePrecision": storage,
        "outputSchema": [_schema(f) for f in outputs],
        "modelParameters": [],
        "author": info.author,
        "specificationVersion": spec,
        "mlProgramOperationTypeHistogram": dict(sorted(histogram.items())),
        "computePrecision": _precision_name(compute),
        "isUpdatable": "0",
        "stateSchema": [],
        "availability": AVAILABILITY[spec],
        "modelType": {"name": "MLModelType_mlProgram"},
        "license": info.license,
        "userDefinedMetadata": user,
        "version": info.version,
        "inputSchema": [_schema(f) for f in inputs],
        "shortDescription": info.short_description,
        "generatedClassName": info.class_name,
        "method": "predict",
    }
    for key in ("storagePrecision", "author", "license", "version", "shortDescription"):
        if not root[key]:
            del root[key]
    return "[\n  " + _json(root, 1) + "\n]\n"


# ---- coremldata.bin ------------------------------------------------------------------

def _varint(n: int) -> bytes:
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _field(number: int, payload: bytes) -> bytes:
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _int_field(number: int, value: int) -> bytes:
    return _varint(number << 3) + _varint(value)


def _feature_proto(feature: Feature) -> bytes:
    """FeatureDescription{name=1, shortDescription=2, type=3: FeatureType{multiArrayType=5:
    ArrayFeatureType{shape=1 (packed), dataType=2, shapeRange=31{sizeRanges=1{lowerBound=1,
    upperBound=2}}}}} (mlmodel/format/Model.proto, FeatureTypes.proto)."""
    array = _field(1, b"".join(_varint(int(d)) for d in feature.shape)) if len(feature.shape) else b""
    array += _int_field(2, _ARRAY_TYPES[feature.dtype][1])
    if feature.ranges:
        ranges = b"".join(_field(1, _int_field(1, lo) + _int_field(2, hi)) for lo, hi in feature.ranges)
        array += _field(31, _field(1, ranges))
    body = _field(1, feature.name.encode())
    if feature.description:
        body += _field(2, feature.description.encode())
    return body + _field(3, _field(5, array))


def model_description(inputs: List[Feature], outputs: List[Feature], info: ModelInfo) -> bytes:
    """ModelDescription{input=1, output=10, metadata=100: Metadata{shortDescription=1,
    versionString=2, author=3, license=4, userDefined=100 (map entries key=1, value=2)}}."""
    body = b"".join(_field(1, _feature_proto(f)) for f in inputs)
    body += b"".join(_field(10, _feature_proto(f)) for f in outputs)
    meta = b""
    for number, text in ((1, info.short_description), (2, info.version), (3, info.author), (4, info.license)):
        if text:
            meta += _field(number, text.encode())
    for k, v in sorted(info.user_defined.items()):
        meta += _field(100, _field(1, k.encode()) + _field(2, v.encode()))
    return body + _field(100, meta)


CONTAINER_MAGIC = 502


def coremldata(description: bytes, spec_version: int, kind: str = "generic") -> bytes:
    """The compiled description as compiled models hold it: uint32 502, uint32 5, 20 zero
    bytes, uint64 length + the model kind's name ("generic"), uint64 specification version,
    24 zero bytes, uint64 length + the ModelDescription protobuf, then a 16-byte trailer
    (uint32 502, 12 zero bytes). Little-endian."""
    head = struct.pack("<II", CONTAINER_MAGIC, 5) + bytes(20)
    head += struct.pack("<Q", len(kind)) + kind.encode()
    head += struct.pack("<Q", spec_version) + bytes(24)
    return head + struct.pack("<Q", len(description)) + description + struct.pack("<I", CONTAINER_MAGIC) + bytes(12)


def analytics(model_name: str, description: bytes) -> bytes:
    """Records as compiled models hold them: per section uint64 length + name, uint64 count,
    then per entry uint64 length + key, uint64 length + value."""
    def text(s: str) -> bytes:
        return struct.pack("<Q", len(s.encode())) + s.encode()

    digest = base64.b64encode(hashlib.sha256(description).digest()).decode()
    sections = [("NeuralNetworkModelDetails", [("containsCustomLayer", "0"), ("modelDimension", "0")]),
                ("SpecificationDetails", [("modelHash", digest), ("modelName", model_name)])]
    out = b""
    for name, entries in sections:
        out += text(name) + struct.pack("<Q", len(entries))
        for k, v in entries:
            out += text(k) + text(v)
    return out


# ---- the directory ---------------------------------------------------------------------

def input_features(function: Function) -> List[Feature]:
    """The declared inputs of a function; flexible inputs with their default shape and ranges."""
    inputs = []
    for v in function.inputs:
        flex = function.flexible.get(v.name)
        shape = flex.default if flex else list(v.shape)
        inputs.append(Feature(v.name, v.dtype, shape, flex.ranges if flex else None))
    return inputs


def write_directory(directory: str, function: Function, outputs: List[Feature], info: ModelInfo,
                    storage: str, text_version: str = "1.3", build_info: Optional[Dict[str, str]] = None,
                    analytics_file: bool = True) -> None:
    """Writes the compiled-model directory (replacing what was there)."""
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    os.makedirs(os.path.join(directory, "weights"))
    function.prune()
    inputs = input_features(function)
    program = Program([function], build_info or default_build_info(text_version), version=text_version)
    weight_path = os.path.join(directory, "weights", "weight.bin")
    offsets: Dict[int, int] = {}
    with BlobWriter(weight_path) as blobs:
        def offset(var: Var) -> int:
            if id(var) not in offsets:
                offsets[id(var)] = blobs.add(var.dtype, var.value)
            return offsets[id(var)]
        text = Printer(program, offset).program_text()
    if not offsets:
        os.remove(weight_path)
        os.rmdir(os.path.join(directory, "weights"))
    with open(os.path.join(directory, "model.mil"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(directory, "metadata.json"), "w", encoding="utf-8") as f:
        f.write(metadata_json(function, inputs, outputs, info, storage))
    description = model_description(inputs, outputs, info)
    with open(os.path.join(directory, "coremldata.bin"), "wb") as f:
        f.write(coremldata(description, SPEC_VERSION[function.opset]))
    if analytics_file:
        os.makedirs(os.path.join(directory, "analytics"))
        with open(os.path.join(directory, "analytics", "coremldata.bin"), "wb") as f:
            f.write(analytics(info.class_name, description))


def default_build_info(text_version: str = "1.3") -> Dict[str, str]:
    """Version stamps of a converter and compiler generation that writes this text version."""
    compiler = ("3402.3.2", "3402.4.1") if text_version == "1.0" else ("3500.14.1", "3500.32.1")
    return {
        "coremlc-component-MIL": compiler[0],
        "coremlc-version": compiler[1],
        "coremltools-component-torch": "2.5.0",
        "coremltools-source-dialect": "TorchScript",
        "coremltools-version": "8.1" if text_version == "1.0" else "8.3.0",
    }
