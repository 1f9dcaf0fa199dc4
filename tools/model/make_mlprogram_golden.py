#!/usr/bin/python3
"""Writes the ML-program golden fixtures (tests/fixtures/mlprogram/) from the runtime's own
golden fixtures (engine/tests/runtime/golden/, written by make_golden.py from the PyTorch
reference): the same small networks with the same weights, as ML programs in several forms,
and for every case the outputs each program must give. numpy only.

    /usr/bin/python3 tools/model/make_mlprogram_golden.py [output-dir]

Layout: <variant>/{Preprocessor,Encoder,Decoder,JointDecisionv3}.mlmodelc (the preprocessor in
the fp32 and int4 forms only) and
expected/<variant>/<case>/ (the outputs, in the "fixture" form of our compiled format; the
inputs are those of engine/tests/runtime/golden/cases/<case>).

Expected outputs are the float64 evaluation of each written program, read back from its
files (milwriter.read, milwriter.program):
the reference of the network with exactly the weights the program stores (fp16, 8-bit,
4-bit), so a runtime is measured on its own arithmetic. The script first checks that the
float32 programs give the PyTorch float64 reference's outputs of the source fixtures (they
hold the same weights), which makes the evaluation the reference of the modules, and prints
how far each compressed program lies from that reference and how far a runtime computing in
float16 would drift (for the tests' tolerances).
"""

import json
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from milwriter.compress import Compression  # noqa: E402
from milwriter.fixture import read_fixture, write_fixture  # noqa: E402
from milwriter.modelset import FILE_NAMES, Options, write_network  # noqa: E402
from milwriter.program import evaluate  # noqa: E402
from milwriter.read import read_program  # noqa: E402
from milwriter.sources import read_native  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..", "engine", "tests", "runtime", "golden")
SAMPLES = 12000      # the cases' audio length: the preprocessor's default input
ENCODER_FRAMES = 120  # the encoder case's mel frames
# Small networks have small weights: compress everything above 256 elements, so the
# fixtures see compressed matrices, kernels, LSTM weights and embeddings as full-size models do.
THRESHOLD = 256

# name: (source set, options). The set of forms covers both text versions, three opsets,
# both layouts and every compression the writer knows. The preprocessor (fp32 in every
# form; its DFT bases make it the largest file) is written with the first and the ios18 form.
PREPROCESSOR_VARIANTS = ("fp32", "int4")
VARIANTS = {
    "fp32": ("models", Options(opset="ios17", precision="fp32", layout="plain", text="1.0")),
    "fp16": ("models", Options(opset="ios17", precision="fp16", layout="ane", text="1.0")),
    "int8": ("models_int8", Options(opset="ios17", precision="fp16", layout="ane", text="1.0",
                                    compression=Compression("int8", scope="matrices"))),
    "int8_ios16_plain": ("models", Options(opset="ios16", precision="fp16", layout="plain", text="1.0",
                                           compression=Compression("int8", threshold=THRESHOLD))),
    "int4": ("models", Options(opset="ios18", precision="fp16", layout="ane", text="1.3",
                               compression=Compression("int4_block", threshold=THRESHOLD))),
    "lut4": ("models", Options(opset="ios18", precision="fp16", layout="plain", text="1.3",
                               compression=Compression("lut4", threshold=THRESHOLD))),
}
CASES = ("preprocessor_padded", "preprocessor_full", "preprocessor_flexible", "encoder", "decoder", "joint")
# Audio of another length than the preprocessor's default, to run its flexible input: the
# first 7000 samples of the full case, 6500 of them valid. Its inputs are stored with it.
FLEXIBLE_SAMPLES, FLEXIBLE_LENGTH = 7000, 6500


def case_inputs(case):
    if case == "preprocessor_flexible":
        full = read_fixture(os.path.join(SOURCE, "cases", "preprocessor_full"))
        return {"audio_signal": full["audio_signal"][:, :FLEXIBLE_SAMPLES],
                "audio_length": np.array([FLEXIBLE_LENGTH], dtype=np.int32)}
    return read_fixture(os.path.join(SOURCE, "cases", case))


def run_case(case, functions, simulate_fp16=False):
    """The outputs of one case, in the layout of the source case (steps stacked)."""
    c = case_inputs(case)
    if case.startswith("preprocessor"):
        r = evaluate(functions["preprocessor"], {"audio_signal": c["audio_signal"], "audio_length": c["audio_length"]},
                     simulate_fp16)
        return {"mel": r["mel"], "mel_length": r["mel_length"]}
    if case == "encoder":
        r = evaluate(functions["encoder"], {"mel": c["mel"], "mel_length": c["mel_length"]}, simulate_fp16)
        return {"encoder": r["encoder"], "encoder_length": r["encoder_length"]}
    if case == "decoder":
        h, cc = c["h_in"].astype(np.float64), c["c_in"].astype(np.float64)
        outs, hs, cs = [], [], []
        for token in c["targets"]:
            r = evaluate(functions["decoder"], {"targets": np.array([[token]]), "target_length": np.array([1]),
                                                "h_in": h, "c_in": cc}, simulate_fp16)
            h, cc = r["h_out"], r["c_out"]
            outs.append(r["decoder"][0, :, 0])
            hs.append(h[:, 0])
            cs.append(cc[:, 0])
        return {"decoder": np.stack(outs), "h_out": np.stack(hs), "c_out": np.stack(cs)}
    if case == "joint":
        cols = {k: [] for k in ("token_id", "token_prob", "duration", "top_k_ids", "top_k_logits", "margin")}
        for e, d in zip(c["encoder_step"], c["decoder_step"]):
            r = evaluate(functions["joint"], {"encoder_step": e[None, :, None], "decoder_step": d[None, :, None]},
                         simulate_fp16, keep=True)
            for k in ("token_id", "token_prob", "duration", "top_k_ids", "top_k_logits"):
                cols[k].append(np.asarray(r[k]).reshape(-1))
            cols["margin"].append([decision_margin(r)])
        return {k: np.stack(v) for k, v in cols.items()}
    raise ValueError(case)


def decision_margin(values):
    """The smallest gap between the best and the second-best logit of either decision."""
    logits = [np.asarray(v).reshape(-1) for k, v in values.items() if k.startswith(("token_logits", "duration_logits"))]
    gaps = []
    for row in logits:
        top = np.sort(row)[-2:]
        gaps.append(top[1] - top[0])
    return min(gaps)


def scaled_error(actual, expected):
    actual, expected = np.asarray(actual, np.float64), np.asarray(expected, np.float64)
    return float(np.abs(actual - expected).max() / max(1.0, np.abs(expected).max()))


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "tests", "fixtures",
                                                                              "mlprogram"))
    shutil.rmtree(out, ignore_errors=True)
    sets = {}
    for folder in ("models", "models_int8"):
        sets[folder] = {}
        for kind, name in FILE_NAMES.items():
            sets[folder][kind] = read_native(os.path.join(SOURCE, folder, name))
    report = {}
    for variant, (folder, options) in VARIANTS.items():
        functions = {}
        for kind, name in FILE_NAMES.items():
            if kind == "preprocessor" and variant not in PREPROCESSOR_VARIANTS:
                continue
            _, config, weights = sets[folder][kind]
            o = Options(**{**vars(options), "samples": SAMPLES})
            if kind == "preprocessor":
                o.precision, o.compression = "fp32", Compression()
            written = write_network(kind, config, weights, os.path.join(out, variant, name), o,
                                    frames=ENCODER_FRAMES)
            # The expectations come from the files as written: their text and weight file
            # read back, so they also check the writer's text against its intent.
            functions[kind] = read_program(os.path.join(out, variant, name))
            if [op.type for op in functions[kind].ops] != [op.type for op in written.ops]:
                raise SystemExit(f"{variant}/{name}: the program read back differs from the one written")
            for names in ([v.name for op in functions[kind].ops for v in op.outputs],
                          [op.name for op in functions[kind].ops]):
                if len(set(names)) != len(names):
                    raise SystemExit(f"{variant}/{name}: names are not unique")
        report[variant] = {}
        for case in CASES:
            if case.startswith("preprocessor") and "preprocessor" not in functions:
                continue
            expected = run_case(case, functions)
            reference = case_inputs(case)
            # The joint's expectations carry each step's decision margin (in logits), so a
            # test can tell a decision a runtime's rounding may flip from one it must keep.
            stored = {**reference, **expected} if case == "preprocessor_flexible" else expected
            write_fixture(os.path.join(out, "expected", variant, case), stored,
                          f"{case}: outputs of the {variant} programs, float64")
            margins = expected.pop("margin", None)
            drift = run_case(case, functions, simulate_fp16=True)
            drift.pop("margin", None)
            row = {}
            for k, v in expected.items():
                if k in reference and np.asarray(v).dtype.kind == "f":
                    row[f"{k} vs PyTorch float64"] = scaled_error(v, reference[k])
                if np.asarray(v).dtype.kind == "f":
                    row[f"{k} fp16 compute"] = scaled_error(drift[k], v)
            if margins is not None:
                row["smallest decision margin"] = float(np.min(margins))
                row["decisions equal PyTorch's"] = bool(
                    np.array_equal(expected["token_id"], reference["token_id"]) and
                    np.array_equal(expected["duration"], reference["duration"]))
            report[variant][case] = row
            if variant == "fp32":
                # The preprocessor's DFT bases and filterbank are rounded to float32 differently
                # from the reference's float32 window and filterbank: a few 1e-6 after the log.
                worst = max((v for k, v in row.items() if k.endswith("PyTorch float64")), default=0.0)
                if worst > (1e-5 if case.startswith("preprocessor") else 1e-6):
                    raise SystemExit(f"fp32 {case}: {worst:.2e} from the PyTorch reference; the graph is wrong")
    with open(os.path.join(out, "expected", "drift.json"), "w") as f:
        json.dump(report, f, indent=1)
        f.write("\n")
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
