"""Reads compiled ML-program directories back: the program text (both text versions), the
blob storage and the declared features, into a `Function` that `program.evaluate` runs.

It reads what this writer writes and what compiled models of the same form hold; it is a
checking tool (the float64 reference of a program, the round trip of the writer), not a
runtime: it stops at the first thing it does not understand, with the line.
"""

import os
import re
import struct
from typing import Dict, List, Tuple

import numpy as np

from .blob import SENTINEL, unpack_bits
from .program import Function, Op, Var
from .values import TYPES, element

_BLOB_CODES = {t.blob_code: t.name for t in TYPES.values() if t.blob_code is not None}


class MilSyntaxError(ValueError):
    pass


def read_blob(path: str, offset: int, dtype: str, shape) -> np.ndarray:
    with open(path, "rb") as f:
        f.seek(offset)
        sentinel, code, size, data_offset, padding_bits = struct.unpack("<IIQQQ", f.read(32))
        if sentinel != SENTINEL:
            raise ValueError(f"{path}: no blob metadata at offset {offset}")
        if _BLOB_CODES.get(code) != dtype:
            raise ValueError(f"{path}: blob at {offset} holds {_BLOB_CODES.get(code)}, the program says {dtype}")
        f.seek(data_offset)
        data = f.read(size)
    count = int(np.prod(shape)) if len(shape) else 1
    t = element(dtype)
    if t.bits < 8:
        values = unpack_bits(data, t.bits, count, signed=dtype.startswith("int"))
        return values.astype(t.numpy).reshape(shape)
    return np.frombuffer(data, dtype=np.dtype(t.numpy).newbyteorder("<"))[:count].reshape(shape).copy()


_TOKEN = re.compile(r'\s*(?:(?P<str>"(?:[^"\\]|\\.)*")|(?P<num>-?0x[0-9a-fA-F.]+p[-+]?\d+|-?\d+(?:\.\d*)?(?:e[-+]?\d+)?'
                    r'|-?inf|nan)|(?P<name>[A-Za-z_][A-Za-z0-9_.]*)|(?P<sym>->|[()\[\]{}<>,=;?]))')


class _Tokens:
    def __init__(self, text: str):
        self.items: List[Tuple[str, str, int]] = []
        pos, line = 0, 1
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if not m or m.end() == pos:
                if text[pos:].strip() == "":
                    break
                raise MilSyntaxError(f"line {line}: cannot read {text[pos:pos + 20]!r}")
            line += text.count("\n", pos, m.start(m.lastgroup))
            kind = m.lastgroup
            self.items.append((kind, m.group(kind), line))
            line += text.count("\n", m.start(m.lastgroup), m.end())
            pos = m.end()
        self.i = 0

    def peek(self, k=0):
        return self.items[self.i + k][1] if self.i + k < len(self.items) else None

    def next(self):
        tok = self.items[self.i]
        self.i += 1
        return tok[1]

    def expect(self, value):
        got = self.next()
        if got != value:
            raise MilSyntaxError(f"line {self.items[self.i - 1][2]}: expected {value!r}, found {got!r}")


def _parse_type(t: _Tokens):
    """(dtype, shape or None for scalars); also dict<...>, tuple<...>, list<...> (skipped)."""
    name = t.next()
    if name == "tensor":
        t.expect("<")
        dtype = t.next()
        t.expect(",")
        t.expect("[")
        shape = []
        while t.peek() != "]":
            d = t.next()
            shape.append(None if d == "?" else int(d))
            if t.peek() == ",":
                t.next()
        t.expect("]")
        t.expect(">")
        return dtype, tuple(shape)
    if name in ("dict", "tuple", "list"):
        depth = 0
        while True:
            tok = t.next()
            depth += tok == "<"
            depth -= tok == ">"
            if depth == 0:
                return name, None
    return name, None


def _parse_literal(t: _Tokens, dtype: str):
    if t.peek() == "[":
        t.next()
        items = []
        while t.peek() != "]":
            if t.peek() == "[":
                items.append(_parse_literal(t, dtype))
            else:
                items.append(_scalar(t.next(), dtype))
            if t.peek() == ",":
                t.next()
        t.expect("]")
        return items
    return _scalar(t.next(), dtype)


def _scalar(text: str, dtype: str):
    if dtype == "string":
        return bytes(text[1:-1], "utf-8").decode("unicode_escape")
    if dtype == "bool":
        return text == "true"
    if element(dtype).is_float:
        return float.fromhex(text) if "0x" in text else float(text)
    return int(text)


class _Reader:
    def __init__(self, directory: str):
        self.directory = directory

    def value(self, t: _Tokens):
        """A typed value: TYPE(literal) or TYPE(BLOBFILE(path = ..., offset = ...))."""
        dtype, shape = _parse_type(t)
        t.expect("(")
        if t.peek() == "BLOBFILE":
            t.next()
            t.expect("(")
            t.expect("path")
            t.expect("=")
            path = self.value(t)
            t.expect(",")
            t.expect("offset")
            t.expect("=")
            offset = int(self.value(t))
            t.expect(")")
            t.expect(")")
            file = os.path.join(self.directory, str(path).replace("@model_path/", "", 1))
            return Var("", dtype, shape or (), value=read_blob(file, offset, dtype, shape or ()))
        if dtype in ("dict", "tuple", "list"):
            depth = 1
            while depth:
                tok = t.next()
                depth += tok in "({["
                depth -= tok in ")}]"
            return None
        literal = _parse_literal(t, dtype)
        t.expect(")")
        if dtype == "string":
            return literal
        return np.asarray(literal, dtype=element(dtype).numpy).reshape(shape if shape is not None else ())

    def read(self) -> Function:
        with open(os.path.join(self.directory, "model.mil"), encoding="utf-8") as f:
            t = _Tokens(f.read())
        t.expect("program")
        t.expect("(")
        t.next()
        t.expect(")")
        if t.peek() == "[":
            while t.next() != "]" or t.peek() != "{":
                pass
        t.expect("{")
        functions = []
        while t.peek() == "func":
            functions.append(self.function(t))
        t.expect("}")
        return next((f for f in functions if f.name == "main"), functions[0])

    def function(self, t: _Tokens) -> Function:
        t.expect("func")
        name = t.next()
        t.expect("<")
        opset = t.next()
        t.expect(">")
        fn = Function(name=name, opset=opset, compute_precision="fp32")
        scope: Dict[str, Var] = {}
        t.expect("(")
        while t.peek() != ")":
            dtype, shape = _parse_type(t)
            var = Var(t.next(), dtype, shape)
            fn.inputs.append(var)
            scope[var.name] = var
            if t.peek() == ",":
                t.next()
        t.expect(")")
        if t.peek() == "[":
            t.next()
            t.expect("FlexibleShapeInformation")
            t.expect("=")
            depth = 0
            while True:
                tok = t.next()
                depth += tok in "([{<"
                depth -= tok in ")]}>"
                if tok == "]" and depth < 0:
                    break
        t.expect("{")
        while t.peek() != "}":
            fn.ops.append(self.op(t, scope))
        t.expect("}")
        t.expect("->")
        t.expect("(")
        while t.peek() != ")":
            fn.outputs.append(scope[t.next()])
            if t.peek() == ",":
                t.next()
        t.expect(")")
        t.expect(";")
        return fn

    def op(self, t: _Tokens, scope: Dict[str, Var]) -> Op:
        outputs = []
        parenthesised = t.peek() == "("
        if parenthesised:
            t.next()
        while True:
            dtype, shape = _parse_type(t)
            outputs.append(Var(t.next(), dtype, shape))
            if t.peek() != ",":
                break
            t.next()
        if parenthesised:
            t.expect(")")
        t.expect("=")
        op_type = t.next()
        t.expect("(")
        inputs = {}
        while t.peek() != ")":
            key = t.next()
            t.expect("=")
            if t.peek() == "(":
                t.next()
                items = []
                while t.peek() != ")":
                    items.append(scope[t.next()])
                    if t.peek() == ",":
                        t.next()
                t.next()
                inputs[key] = items
            elif t.peek(1) == "(" or t.peek(1) == "<":
                inputs[key] = self._typed(t)
            else:
                inputs[key] = scope[t.next()]
            if t.peek() == ",":
                t.next()
        t.expect(")")
        attributes = {}
        t.expect("[")
        while t.peek() != "]":
            key = t.next()
            t.expect("=")
            attributes[key] = self._typed(t)
            if t.peek() == ",":
                t.next()
        t.expect("]")
        t.expect(";")
        name = attributes.pop("name", None)
        op = Op(op_type, name.value.item() if isinstance(name, Var) and name.value is not None else name,
                inputs, outputs, attributes={k: v for k, v in attributes.items() if k != "val"})
        if op_type == "const":
            outputs[0].value = attributes["val"].value
        elif op_type.startswith("constexpr_"):
            from . import ops as opdefs
            from .ops import Arg
            params = {**op.attributes, **op.inputs}
            outputs[0].dense = opdefs.compute(op_type, {k: Arg(v.dtype, v.shape, v.value) for k, v in params.items()})[0]
            op.inputs, op.attributes = params, {}
            op.inline = True
        for v in outputs:
            v.op = op
            scope[v.name] = v
        return op

    def _typed(self, t: _Tokens) -> Var:
        start = t.i
        dtype, shape = _parse_type(t)
        t.i = start
        value = self.value(t)
        if isinstance(value, Var):
            return value
        return Var("", dtype, shape if shape is not None else (),
                   value=np.asarray(value, dtype=object) if dtype == "string" else value)


def read_program(directory: str) -> Function:
    """The main function of a compiled ML-program directory, constants loaded."""
    return _Reader(directory).read()
