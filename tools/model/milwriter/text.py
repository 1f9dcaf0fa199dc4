"""The text form of an ML program (`model.mil`), as compiled models hold it.

    program(1.3)
    [buildInfo = dict<string, string>({{"coremlc-component-MIL", "..."}, ...})]
    {
        func main<ios18>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = ...] {
                string x_to_fp16_dtype_0 = const()[name = string("x_to_fp16_dtype_0"), val = string("fp16")];
                tensor<fp16, [1, ?]> x_to_fp16 = cast(dtype = x_to_fp16_dtype_0, x = x)[name = string("cast_1")];
                ...
            } -> (y);
    }

Functions are indented by 4 spaces, operations by 12, the closing line of a
function by 8; the file ends with "}" and a newline. Arguments and attributes
are sorted by name. Constants of 10 or more fp16/fp32/int8/uint8 elements (from
iOS 18 also int16/uint16/int32/uint32 and the sub-byte types) live in the
weight file and are written as BLOBFILE references; smaller ones inline.
"""

from typing import Callable, Dict, List

import numpy as np

from .program import Function, Op, Program, Var
from .values import Dialect

WEIGHT_PATH = "@model_path/weights/weight.bin"

_BLOB_TYPES = {"fp16", "fp32", "int8", "uint8"}
_BLOB_TYPES_IOS18 = _BLOB_TYPES | {"int16", "uint16", "int32", "uint32", "int4", "uint1", "uint2", "uint3",
                                   "uint4", "uint6"}


def stored_in_blob(var: Var, opset: str) -> bool:
    types = _BLOB_TYPES_IOS18 if opset == "ios18" else _BLOB_TYPES
    if var.dtype in ("int4", "uint1", "uint2", "uint3", "uint4", "uint6"):
        return True     # sub-byte data only exists in blob storage
    return var.value is not None and np.size(var.value) >= 10 and var.dtype in types


class Printer:
    def __init__(self, program: Program, blob_offset: Callable[[Var], int]):
        self.program = program
        self.d: Dialect = program.dialect
        self.blob_offset = blob_offset

    def value(self, var: Var, opset: str) -> str:
        if stored_in_blob(var, opset):
            return self.d.blob(var.dtype, var.shape, WEIGHT_PATH, self.blob_offset(var))
        if var.dtype == "string":
            return self.d.string(str(var.value))
        return self.d.literal(var.dtype, var.value, var.shape)

    def type_of(self, var: Var) -> str:
        return self.d.type_text(var.dtype, var.shape)

    def op(self, op: Op, opset: str) -> str:
        outs = ", ".join(f"{self.type_of(v)} {v.name}" for v in op.outputs)
        attrs: Dict[str, str] = {}
        if op.name is not None:
            attrs["name"] = self.d.string(op.name)
        if op.type == "const":
            attrs["val"] = self.value(op.outputs[0], opset)
            args = ""
        else:
            for k, v in op.attributes.items():
                attrs[k] = self.value(v, opset)
            parts = []
            inline = getattr(op, "inline", False)
            for k in sorted(op.inputs):
                a = op.inputs[k]
                if isinstance(a, list):
                    parts.append(f"{k} = ({', '.join(x.name for x in a)})")
                elif inline:
                    parts.append(f"{k} = {self.value(a, opset)}")
                else:
                    parts.append(f"{k} = {a.name}")
            args = ", ".join(parts)
        attr_text = ", ".join(f"{k} = {attrs[k]}" for k in sorted(attrs))
        return f"{outs} = {op.type}({args})[{attr_text}];"

    def flexible(self, function: Function) -> str:
        if not function.flexible:
            return ""
        d = self.d
        s = d.type_text("string", None)
        ints = d.type_text("int32", [None])
        pairs = d.type_text("int32", [2])
        type_text = (f"tuple<tuple<{s}, dict<{s}, {ints}>>, "
                     f"tuple<{s}, dict<{s}, list<{pairs}, ?>>>>")
        defaults = ", ".join(f'{{"{n}", [{", ".join(str(x) for x in f.default)}]}}'
                             for n, f in function.flexible.items())
        ranges = ", ".join(f'{{"{n}", [{", ".join(f"[{lo}, {hi}]" for lo, hi in f.ranges)}]}}'
                           for n, f in function.flexible.items())
        return (f' [FlexibleShapeInformation = {type_text}'
                f'((("DefaultShapes", {{{defaults}}}), ("RangeDims", {{{ranges}}})))]')

    def function(self, function: Function) -> List[str]:
        params = ", ".join(f"{self.type_of(v)} {v.name}" for v in function.inputs)
        lines = [f"    func {function.name}<{function.opset}>({params}){self.flexible(function)} {{"]
        for op in function.ops:
            lines.append("            " + self.op(op, function.opset))
        lines.append(f"        }} -> ({', '.join(v.name for v in function.outputs)});")
        return lines

    def program_text(self) -> str:
        d = self.d
        s = d.type_text("string", None)
        info = ", ".join(f'{{"{k}", "{v}"}}' for k, v in sorted(self.program.build_info.items()))
        lines = [f"program({d.version})", f"[buildInfo = dict<{s}, {s}>({{{info}}})]", "{"]
        for f in self.program.functions:
            lines += self.function(f)
        lines.append("}")
        return "\n".join(lines) + "\n"
