"""ML programs in memory: variables, operations, functions; their text and meaning.

A `Function` is built op by op the way a converter leaves a graph after its
passes: every parameter of an operation is a named `const` op (converters
never write parameters inline), operations whose inputs are all constant are
folded into constants, constants nobody uses are dropped, and in float16
compute precision every floating-point input is cast to fp16 once and every
floating-point output cast back to fp32 (the casts a converter inserts).
Operations and their parameters appear in the text in alphabetical order, as
compiled programs print them.
"""

import itertools
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import ops as opdefs
from .ops import Arg
from .values import Dialect, element

Shape = Tuple[Optional[int], ...]


class Var:
    def __init__(self, name: str, dtype: str, shape: Optional[Shape], value=None, op=None):
        self.name = name
        self.dtype = dtype
        self.shape = None if shape is None else tuple(shape)
        self.value = value
        self.op = op
        self.uses = 0

    @property
    def rank(self):
        return len(self.shape)

    @property
    def is_const(self):
        return self.value is not None

    def arg(self) -> Arg:
        return Arg(self.dtype, self.shape, self.value)

    def __repr__(self):
        return f"Var({self.name}: {self.dtype}{list(self.shape) if self.shape is not None else ''})"


class Op:
    def __init__(self, op_type: str, name: Optional[str], inputs: Dict[str, Union[Var, List[Var]]],
                 outputs: List[Var], attributes: Optional[Dict[str, Var]] = None):
        self.type = op_type
        self.name = name
        self.inputs = inputs
        self.outputs = outputs
        # Parameters written inside [...] with the name (constexpr ops before iOS 18).
        self.attributes = attributes or {}

    def input_vars(self) -> Iterable[Var]:
        for v in itertools.chain(self.inputs.values(), self.attributes.values()):
            yield from (v if isinstance(v, list) else [v])


class FlexibleInput:
    """A function input with flexible dimensions: its default shape and a (lower, upper) range
    per dimension (upper -1: unbounded), as a converter declares a RangeDim."""

    def __init__(self, default: Sequence[int], ranges: Sequence[Tuple[int, int]]):
        self.default = list(default)
        self.ranges = [tuple(r) for r in ranges]


class Function:
    def __init__(self, name: str = "main", opset: str = "ios17", compute_precision: str = "fp16"):
        if opset not in ("ios15", "ios16", "ios17", "ios18"):
            raise ValueError(f"unknown opset {opset}")
        if compute_precision not in ("fp16", "fp32"):
            raise ValueError("compute precision is fp16 or fp32")
        self.name = name
        self.opset = opset
        self.compute_precision = compute_precision
        self.inputs: List[Var] = []
        self.flexible: Dict[str, FlexibleInput] = {}
        self.ops: List[Op] = []
        self.outputs: List[Var] = []
        self._names = set()
        self._counter = itertools.count(1)

    # -- naming ----------------------------------------------------------------------

    def unique(self, base: str) -> str:
        """`base`, or base_1, base_2, ... when taken."""
        name = base
        n = 1
        while name in self._names:
            name = f"{base}_{n}"
            n += 1
        self._names.add(name)
        return name

    def anonymous(self) -> str:
        """A name in the converter's style for values without one: var_N."""
        while True:
            n = next(self._counter)
            if f"var_{n}" not in self._names:
                return f"var_{n}"

    @property
    def fp16(self):
        return self.compute_precision == "fp16"

    @property
    def float_type(self):
        return "fp16" if self.fp16 else "fp32"

    # -- building --------------------------------------------------------------------

    def input(self, name: str, dtype: str, shape: Sequence[Optional[int]],
              flexible: Optional[FlexibleInput] = None) -> Var:
        """A function input. fp32 inputs of an fp16 program are cast to fp16 before use; the
        returned variable is that cast (named <input>_to_fp16, as converters name it)."""
        self._names.add(name)
        var = Var(name, dtype, tuple(shape))
        self.inputs.append(var)
        if flexible is not None:
            self.flexible[name] = flexible
        if dtype == "fp32" and self.fp16:
            return self.cast(var, "fp16", name=f"{name}_to_fp16")
        return var

    def const(self, value, dtype: str, name: Optional[str] = None) -> Var:
        """A named constant. Python numbers and lists become rank-0 / rank-1 tensors."""
        t = element(dtype)
        if dtype == "string":
            array = np.asarray(str(value), dtype=object)
        else:
            array = np.asarray(value, dtype=t.numpy if t.numpy is not None else np.float32)
        name = self.unique(name) if name else self.anonymous()
        self._names.add(name)
        var = Var(name, dtype, tuple(array.shape), value=array)
        op = Op("const", "op_" + name[4:] if name.startswith("var_") else name, {}, [var])
        var.op = op
        self.ops.append(op)
        return var

    def _param(self, op_base: str, param: str, value, dtype: str) -> Var:
        return self.const(value, dtype, name=f"{op_base}_{param}_0")

    def op(self, op_type: str, name: Optional[str] = None, *, params: Optional[Dict[str, Tuple[object, str]]] = None,
           fold: bool = True, output_names: Optional[Sequence[str]] = None, op_name: Optional[str] = None,
           **inputs):
        """Adds an operation. `inputs` are variables (or lists of them); `params` maps a
        parameter name to (value, dtype), written as a const op named <op>_<param>_0.
        `name` is the result's name before the fp16 suffix (None: var_N, its op op_N).
        Returns the output variable, or a tuple for several outputs."""
        base = self.unique(name) if name else self.anonymous()
        self._names.add(base)
        args: Dict[str, Union[Var, List[Var]]] = dict(inputs)
        for pname, (pvalue, pdtype) in (params or {}).items():
            args[pname] = pvalue if isinstance(pvalue, Var) else self._param(base, pname, pvalue, pdtype)
        arg_view = {k: ([v.arg() for v in a] if isinstance(a, list) else a.arg()) for k, a in args.items()}
        types = opdefs.infer(op_type, arg_view)
        constant = fold and all(v.is_const for v in self._flat(args)) and not opdefs.REGISTRY[op_type].constexpr
        if op_type == "shape" and all(d is not None for d in args["x"].shape):
            # The shape of a tensor whose shape is known is a constant.
            constant = True
            arg_view = {"x": Arg(args["x"].dtype, args["x"].shape, np.zeros(args["x"].shape, dtype=np.int8))}
        floats = [v.dtype for v in self._flat(args) if element(v.dtype).is_float] + \
            [t for t, _ in types if element(t).is_float]
        suffix = "_cast_fp16" if self.fp16 and "fp16" in floats and op_type != "cast" else ""
        if output_names is None:
            output_names = [base + suffix] if len(types) == 1 else [f"{base}{suffix}_{i}" for i in range(len(types))]
        if constant:
            values = opdefs.compute(op_type, arg_view)
            results = [self.const(self._store(v, t), t, name=n) for v, (t, _), n in zip(values, types, output_names)]
            return results[0] if len(results) == 1 else tuple(results)
        out_vars = []
        for (dtype, shape), vname in zip(types, output_names):
            if vname != base:
                vname = self.unique(vname)
            self._names.add(vname)
            out_vars.append(Var(vname, dtype, shape))
        if op_name is None:
            op_name = ("op_" + base[4:] if base.startswith("var_") else base) + suffix
        op = Op(op_type, op_name, args, out_vars)
        for v in out_vars:
            v.op = op
        for v in self._flat(args):
            v.uses += 1
        self.ops.append(op)
        return out_vars[0] if len(out_vars) == 1 else tuple(out_vars)

    @staticmethod
    def _store(value, dtype):
        t = element(dtype)
        if dtype == "string":
            return value
        return np.asarray(value).astype(t.numpy)

    @staticmethod
    def _flat(args) -> Iterable[Var]:
        for a in args.values():
            yield from (a if isinstance(a, list) else [a])

    # -- conversions a converter inserts -------------------------------------------------

    def cast(self, x: Var, dtype: str, name: str, op_name: Optional[str] = None) -> Var:
        """cast(x, dtype) with the result named `name` (the op too unless `op_name` says
        otherwise) and its dtype constant <op name>_dtype_0, as the fp16 pass writes casts."""
        op_name = op_name or name
        dtype_const = self.const(dtype, "string", name=f"{op_name}_dtype_0")
        return self.op("cast", None, x=x, dtype=dtype_const, output_names=[name], op_name=op_name)

    def output(self, x: Var, name: str) -> Var:
        """Marks `x` as a function output named `name` (fp16 values are cast back to fp32)."""
        if x.dtype == "fp16" and self.fp16:
            x = self.cast(x, "fp32", name=name, op_name=f"{x.name}_to_fp32")
        elif x.name != name and (x.op is None or x.op.type == "const" or x in self.outputs):
            x = self.op("identity", None, x=x, output_names=[name], fold=False)
        else:
            x.name = name  # the converter gives the output variable the declared name
        self._names.add(name)
        self.outputs.append(x)
        return x

    # -- finishing -----------------------------------------------------------------------

    def prune(self):
        """Drops operations whose results nobody uses (dead-code elimination)."""
        live = {id(v) for v in self.outputs}
        keep = []
        for op in reversed(self.ops):
            if any(id(v) in live for v in op.outputs):
                keep.append(op)
                for v in op.input_vars():
                    live.add(id(v))
        self.ops = list(reversed(keep))

    def histogram(self) -> Dict[str, int]:
        counts: Dict[str, int] = {}
        for op in self.ops:
            if op.type != "const":
                counts[op.type] = counts.get(op.type, 0) + 1
        return counts


class Program:
    def __init__(self, functions: Sequence[Function], build_info: Dict[str, str], version: str = "1.3"):
        self.functions = list(functions)
        self.build_info = dict(build_info)
        self.dialect = Dialect(version)


def evaluate(function: Function, feeds: Dict[str, np.ndarray], simulate_fp16: bool = False,
             keep: bool = False) -> Dict[str, np.ndarray]:
    """Runs a function with the reference semantics in float64. With `simulate_fp16`, every
    fp16 result is rounded to float16, as a runtime computing in float16 would store it.
    Returns the outputs by name (all values with `keep`)."""
    values: Dict[int, np.ndarray] = {}
    for v in function.inputs:
        if v.name not in feeds:
            raise KeyError(f"no value for input {v.name}")
        values[id(v)] = np.asarray(feeds[v.name])

    def arg(v: Var) -> Arg:
        if v.is_const:
            value = v.value
        elif getattr(v, "dense", None) is not None:
            value = v.dense() if callable(v.dense) else v.dense
        else:
            value = values[id(v)]
        return Arg(v.dtype, tuple(np.shape(value)), value)

    named = {}
    for op in function.ops:
        if op.type == "const" or getattr(op, "inline", False):
            continue
        args = {k: ([arg(x) for x in a] if isinstance(a, list) else arg(a)) for k, a in op.inputs.items()}
        results = opdefs.compute(op.type, args)
        for v, r in zip(op.outputs, results):
            r = np.asarray(r)
            if v.dtype == "fp16" and simulate_fp16:
                r = r.astype(np.float16).astype(np.float64)
            elif v.dtype in ("fp16", "fp32"):
                r = r.astype(np.float64)
            values[id(v)] = r
            if keep:
                named[v.name] = r
    out = {v.name: values[id(v)] if id(v) in values else arg(v).value for v in function.outputs}
    if keep:
        named.update(out)
        return named
    return out
