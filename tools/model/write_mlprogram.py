#!/usr/bin/python3
"""Writes model sets as Core ML ML-program compiled-model directories (model.mil,
weights/weight.bin, metadata.json, coremldata.bin, analytics/coremldata.bin), laid out
the way a PyTorch-to-Core ML converter leaves them (docs/mlprogram-writer.md).
Needs numpy only.

    write_mlprogram.py from-native SRC OUT [options]
        every network of a model set in our own compiled format (SRC/*.mlmodelc with
        model.json) as an ML program under the same name in OUT, with the set's
        vocabulary; 8-bit matrices keep their exact values (constexpr dequantisation)
        unless --expand-quantized stores them as plain float constants

    write_mlprogram.py float-native SRC OUT
        a copy of a model set in our own format with its 8-bit and 4-bit matrices stored
        as the float32 values they stand for (for comparisons with float arithmetic)

    write_mlprogram.py random OUT [--size full|small] [--layers N] [options]
        networks with random weights (the full-size widths by default, for benchmarks),
        plus a stand-in vocabulary

    write_mlprogram.py network --kind KIND --out DIR.mlmodelc [--size full|small]
                       [--precision float16|float32|int8|int4] [--seed N] [--layers N]
        one network with random weights: float16/float32 weights, 8-bit weights
        (constexpr_affine_dequantize, iOS 17) or 4-bit weights (blockwise int4, iOS 18)

options:
    --networks preprocessor,encoder,decoder,joint   which networks (default: all)
    --compression none|int8|int8_block|int4_block|lut4   weight compression (default none;
                              int8_block, int4_block need --opset ios18)
    --scope all|matrices      compress every large constant (default) or the weight matrices only
    --opset ios16|ios17|ios18 (default ios17)
    --text 1.0|1.3            program text version (default: 1.3 for ios18, else 1.0)
    --precision fp16|fp32     compute precision of encoder, decoder, joint (default fp16;
                              the preprocessor computes in fp32)
    --layout ane|plain        channel-first [1, C, 1, T] with 1x1 convolutions (default), or
                              the modules as they are ([1, T, C], linear)
    --encoder-name NAME       file name of the encoder (e.g. EncoderInt4.mlmodelc)
    --seed N                  random weights' seed (default 1234)
"""

import argparse
import importlib.util
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from milwriter.compress import MODES, Compression  # noqa: E402
from milwriter.modelset import KINDS, Options, copy_vocabulary, write_model_set, write_vocabulary  # noqa: E402
from milwriter.sources import expanded, random_weights, read_native, write_native_float32  # noqa: E402


def _configs_module():
    """tessarine_model/config.py without the package (whose other modules need PyTorch)."""
    spec = importlib.util.spec_from_file_location("tessarine_config", os.path.join(HERE, "tessarine_model", "config.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def size_configs(size: str, layers: int = 0) -> dict:
    cfg = _configs_module()
    p, e, d, j = cfg.full_size_configs()
    if size == "small":
        p = cfg.PreprocessorConfig(n_mels=16)
        e = cfg.EncoderConfig(n_mels=16, subsampling_channels=8, d_model=32, num_layers=2, num_heads=4, ffn_dim=64,
                              conv_kernel=5, output_dim=24)
        d = cfg.DecoderConfig(vocab_size=20, hidden_size=16, num_layers=2)
        j = cfg.JointConfig(encoder_dim=24, decoder_dim=16, joint_dim=24, vocab_size=20, top_k=4)
    if layers:
        e.num_layers = layers
    return {"preprocessor": p.to_json(), "encoder": e.to_json(), "decoder": d.to_json(), "joint": j.to_json()}


def options_for(args, kind: str) -> Options:
    precision = "fp32" if kind == "preprocessor" else args.precision
    # Compilers that know iOS 18 write program(1.3); older ones program(1.0).
    text = args.text or ("1.3" if args.opset == "ios18" else "1.0")
    return Options(opset=args.opset, precision=precision, layout=args.layout, text=text,
                   compression=Compression(mode="none" if kind == "preprocessor" else args.compression,
                                           scope=args.scope))


def from_native(args) -> None:
    sources = {}
    for name in sorted(os.listdir(args.src)):
        path = os.path.join(args.src, name)
        if name.endswith(".mlmodelc") and os.path.isfile(os.path.join(path, "model.json")):
            sources[name] = read_native(path)
    pre = [config for kind, config, _ in sources.values() if kind == "preprocessor"]
    if not pre:
        raise SystemExit(f"{args.src}: no preprocessor (it fixes the encoder's input length)")
    os.makedirs(args.out, exist_ok=True)
    for name, (kind, config, weights) in sources.items():
        if args.networks and kind not in args.networks:
            continue
        started = time.monotonic()
        if args.expand_quantized:
            weights = expanded(weights)
        write_model_set(args.out, {kind: config}, {kind: weights}, {kind: options_for(args, kind)},
                        names={kind: name}, preprocessor=pre[0])
        print(f"{name}: {kind} written in {time.monotonic() - started:.1f} s", flush=True)
    copy_vocabulary(args.src, args.out)


def float_native(args) -> None:
    os.makedirs(args.out, exist_ok=True)
    for name in sorted(os.listdir(args.src)):
        path = os.path.join(args.src, name)
        if name.endswith(".mlmodelc") and os.path.isfile(os.path.join(path, "model.json")):
            write_native_float32(path, os.path.join(args.out, name))
    copy_vocabulary(args.src, args.out)


def random_set(args) -> None:
    configs = size_configs(args.size, args.layers)
    kinds = args.networks or list(KINDS)
    options = {k: options_for(args, k) for k in KINDS}
    names = {"encoder": args.encoder_name} if args.encoder_name else {}
    for kind in kinds:
        started = time.monotonic()
        write_model_set(args.out, {kind: configs[kind]}, {kind: random_weights(kind, configs[kind], seed=args.seed)},
                        options, names=names, preprocessor=configs["preprocessor"])
        print(f"{kind}: written in {time.monotonic() - started:.1f} s", flush=True)
    write_vocabulary(os.path.join(args.out, "corvel_vocab.json"), int(configs["decoder"]["vocab_size"]))


NETWORK_PRECISIONS = {
    "float16": dict(precision="fp16", compression="none", opset="ios17"),
    "float32": dict(precision="fp32", compression="none", opset="ios17"),
    "int8": dict(precision="fp16", compression="int8", opset="ios17"),
    "int4": dict(precision="fp16", compression="int4_block", opset="ios18"),
}


def one_network(args) -> None:
    configs = size_configs(args.size, args.layers)
    chosen = NETWORK_PRECISIONS[args.precision]
    opts = argparse.Namespace(**vars(args))
    opts.precision, opts.compression, opts.opset = chosen["precision"], chosen["compression"], chosen["opset"]
    options = options_for(opts, args.kind)
    if args.kind == "preprocessor":
        options.precision = "fp32" if args.precision == "float32" else options.precision
    out = os.path.abspath(args.out)
    started = time.monotonic()
    write_model_set(os.path.dirname(out), {args.kind: configs[args.kind]},
                    {args.kind: random_weights(args.kind, configs[args.kind], seed=args.seed)},
                    {args.kind: options}, names={args.kind: os.path.basename(out)},
                    preprocessor=configs["preprocessor"])
    print(f"{args.out}: {args.kind} written in {time.monotonic() - started:.1f} s", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    native = sub.add_parser("from-native")
    native.add_argument("src")
    native.add_argument("out")
    native.add_argument("--expand-quantized", action="store_true")
    floats = sub.add_parser("float-native")
    floats.add_argument("src")
    floats.add_argument("out")
    rand = sub.add_parser("random")
    rand.add_argument("out")
    rand.add_argument("--size", choices=("full", "small"), default="full")
    rand.add_argument("--layers", type=int, default=0)
    rand.add_argument("--seed", type=int, default=1234)
    rand.add_argument("--encoder-name")
    net = sub.add_parser("network")
    net.add_argument("--kind", choices=("preprocessor", "encoder", "decoder", "joint"), required=True)
    net.add_argument("--out", required=True)
    net.add_argument("--size", choices=("full", "small"), default="full")
    net.add_argument("--precision", choices=tuple(NETWORK_PRECISIONS), default="float16")
    net.add_argument("--layers", type=int, default=0)
    net.add_argument("--seed", type=int, default=1234)
    net.add_argument("--layout", choices=("ane", "plain"), default="ane")
    net.add_argument("--text", choices=("1.0", "1.3"))
    net.add_argument("--scope", choices=("all", "matrices"), default="all")
    for p in (native, rand):
        p.add_argument("--networks", type=lambda s: [k for k in s.split(",") if k])
        p.add_argument("--compression", choices=MODES, default="none")
        p.add_argument("--scope", choices=("all", "matrices"), default="all")
        p.add_argument("--opset", choices=("ios16", "ios17", "ios18"), default="ios17")
        p.add_argument("--text", choices=("1.0", "1.3"))
        p.add_argument("--precision", choices=("fp16", "fp32"), default="fp16")
        p.add_argument("--layout", choices=("ane", "plain"), default="ane")
    args = parser.parse_args(argv)
    for kind in getattr(args, "networks", None) or []:
        if kind not in KINDS:
            raise SystemExit(f"unknown network {kind!r}; choose from {', '.join(KINDS)}")
    if getattr(args, "compression", None) in ("int8_block", "int4_block") and args.opset != "ios18":
        raise SystemExit(f"--compression {args.compression} needs --opset ios18")
    try:
        {"from-native": from_native, "float-native": float_native, "random": random_set,
         "network": one_network}[args.command](args)
    except (OSError, ValueError, KeyError) as e:
        raise SystemExit(f"write_mlprogram: {e}")


if __name__ == "__main__":
    main()
