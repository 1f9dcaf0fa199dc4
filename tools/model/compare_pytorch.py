#!/usr/bin/python3
"""Times the PyTorch reference networks and `tessarine bench` on the same weights
in one run, and prints both sets of figures and their ratios as key=value lines.

    /usr/bin/python3 tools/model/compare_pytorch.py --tessarine build/tools/tessarine/tessarine \\
        --models /var/tmp/tessarine-bench [--threads 2] [--repeat 3]

`tessarine bench --models DIR` writes the full-size random model sets into DIR
(float32/ and the 8-bit corvel-tdt-0.6b-v3/, from the same random values); this
script loads float32/ into the reference modules, so both sides compute with the
same weights. PyTorch runs float32 and its dynamic 8-bit quantisation (Linear and
LSTM layers, activations quantised per call), with torch.set_num_threads(N) for
each thread count, under inference_mode. The 3 s utterance is given to PyTorch as
its 301 valid mel frames (cropped), its cheapest form; the engine gets the whole
15 s window with mel_length 301.

Ratios are PyTorch time / engine time (above 1: the engine is faster); the
memory ratio is PyTorch's peak / the engine's peak.
"""

import argparse
import copy
import dataclasses
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blas_threads import limit_blas_threads, loaded_blas  # noqa: E402
from tessarine_model import (Decoder, DecoderConfig, Encoder, EncoderConfig, Joint,  # noqa: E402
                             JointConfig)

_NUMPY_TYPES = {"float32": "<f4", "int8": "i1", "int32": "<i4"}


def load_compiled(directory, module_class, config_class):
    """The reference module of a float32 compiled-model directory, weights loaded.
    Each tensor is read from the file straight into its parameter, so the weights
    are never held twice (a mapping would count the file's pages as well)."""
    with open(os.path.join(directory, "model.json")) as f:
        description = json.load(f)
    fields = {f.name for f in dataclasses.fields(config_class)}
    config = config_class(**{k: v for k, v in description["hyperParameters"].items() if k in fields})
    module = module_class(config)
    blob = open(os.path.join(directory, description["weights"]["file"]), "rb")
    targets = dict(module.state_dict(keep_vars=True))
    seen = set()
    for t in description["tensors"]:
        if t["type"] != "float32":
            raise SystemExit(f"{directory}: tensor {t['name']} is {t['type']}; the comparison needs float32 weights")
        target = targets.get(t["name"])
        if target is None or list(target.shape) != t["shape"]:
            raise SystemExit(f"{directory}: tensor {t['name']} {t['shape']} does not fit the reference module")
        blob.seek(t["offset"])
        values = np.fromfile(blob, dtype="<f4", count=t["bytes"] // 4).reshape(t["shape"])
        with torch.no_grad():
            target.copy_(torch.from_numpy(values))
        seen.add(t["name"])
    blob.close()
    missing = [n for n in targets if n not in seen and not n.endswith("num_batches_tracked")]
    if missing:
        raise SystemExit(f"{directory}: missing {missing}")
    return module.eval()


def timed(repeat, work):
    """Median wall seconds and median process CPU seconds of `repeat` runs after one untimed run."""
    work()
    wall, cpu = [], []
    for _ in range(repeat):
        w, c = time.perf_counter(), time.process_time()
        work()
        cpu.append(time.process_time() - c)
        wall.append(time.perf_counter() - w)
    return statistics.median(wall), statistics.median(cpu)


def quantised(module, inplace=False):
    return torch.ao.quantization.quantize_dynamic(module if inplace else copy.deepcopy(module),
                                                  {torch.nn.Linear, torch.nn.LSTM}, dtype=torch.qint8,
                                                  inplace=inplace)


def pytorch_figures(models, threads_list, repeat, steps):
    float32_dir = os.path.join(models, "float32")
    encoder = load_compiled(os.path.join(float32_dir, "Encoder.mlmodelc"), Encoder, EncoderConfig)
    decoder = load_compiled(os.path.join(float32_dir, "Decoder.mlmodelc"), Decoder, DecoderConfig)
    joint = load_compiled(os.path.join(float32_dir, "JointDecisionv3.mlmodelc"), Joint, JointConfig)
    variants = {"float32": (encoder, decoder, joint),
                "int8": (quantised(encoder), quantised(decoder), quantised(joint))}
    gen = torch.Generator().manual_seed(1)
    mel = torch.randn(1, encoder.config.n_mels, 1501, generator=gen)
    figures = []
    with torch.inference_mode():
        for threads in threads_list:
            torch.set_num_threads(threads)
            limit_blas_threads(threads)
            for precision, (e, d, j) in variants.items():
                for seconds in (15, 3):
                    valid = seconds * 100 + 1
                    wall, cpu = timed(repeat, lambda: e(mel[:, :, :valid], torch.tensor([valid])))
                    figures.append(dict(figure="encoder", precision=precision, audio_s=seconds, threads=threads,
                                        ms=wall * 1e3, cpu_ms=cpu * 1e3))
                h, c = d.initial_state()
                token = torch.tensor([[7]])

                def decoder_steps():
                    nonlocal h, c
                    for _ in range(steps):
                        _, h, c = d.step(token, h, c)

                wall, cpu = timed(repeat, decoder_steps)
                figures.append(dict(figure="decoder_step", precision=precision, threads=threads,
                                    us=wall * 1e6 / steps, cpu_us=cpu * 1e6 / steps))
                frame = torch.randn(1, j.config.encoder_dim, 1, generator=gen)
                prediction = torch.randn(1, j.config.decoder_dim, 1, generator=gen)

                def joint_steps():
                    for _ in range(steps):
                        j.decide(frame, prediction)

                wall, cpu = timed(repeat, joint_steps)
                figures.append(dict(figure="joint_step", precision=precision, threads=threads,
                                    us=wall * 1e6 / steps, cpu_us=cpu * 1e6 / steps))
                print(f"compare_pytorch: PyTorch {precision} on {threads} threads done", file=sys.stderr, flush=True)
    return figures


def pytorch_peak_child(models, precision, threads):
    """In a child process: the peak memory while encoding 15 s and taking a step with the set in
    `precision` loaded. The 8-bit networks are quantised from the float32 ones, which
    takes more memory than running them, so the peak is reset after loading (the
    engine's figure, by contrast, includes its loading)."""
    torch.set_num_threads(threads)
    limit_blas_threads(threads)
    float32_dir = os.path.join(models, "float32")
    e = load_compiled(os.path.join(float32_dir, "Encoder.mlmodelc"), Encoder, EncoderConfig)
    d = load_compiled(os.path.join(float32_dir, "Decoder.mlmodelc"), Decoder, DecoderConfig)
    j = load_compiled(os.path.join(float32_dir, "JointDecisionv3.mlmodelc"), Joint, JointConfig)
    if precision == "int8":
        e, d, j = quantised(e, True), quantised(d, True), quantised(j, True)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current resident size
    with torch.inference_mode():
        encoded, _ = e(torch.randn(1, e.config.n_mels, 1501), torch.tensor([1501]))
        h, c = d.initial_state()
        out, h, c = d.step(torch.tensor([[7]]), h, c)
        j.decide(encoded[:, :, :1], out)
    with open("/proc/self/status") as f:
        peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    print(peak_kib / 1024.0)


def pytorch_peak(models, precision, threads):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak-child", precision, "--models", models,
                          "--threads", str(threads)], check=True, capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def engine_figures(tool, models, threads_list, repeat, small):
    cmd = [tool, "bench", "--models", models, "--threads", ",".join(map(str, threads_list)), "--repeat", str(repeat),
           "--precisions", "float32,bfloat16,int8,int4"] + (["--small"] if small else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    figures = []
    for line in out.splitlines():
        f = dict(word.split("=", 1) for word in line.split())
        figures.append(f)
    return figures


def key(f):
    return (f["figure"], f.get("precision"), str(f.get("audio_s", "")), str(f.get("threads", "")))


def line(f):
    return " ".join(f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in f.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tessarine", help="the tessarine tool (built)")
    parser.add_argument("--models", required=True, help="folder of the bench's model sets (kept between runs)")
    parser.add_argument("--threads", default="2", help="comma-separated thread counts (default 2)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--steps", type=int, default=200, help="decoder/joint steps per timed run")
    parser.add_argument("--small", action="store_true", help="the bench's tiny sets (checks the script itself)")
    parser.add_argument("--peak-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads_list = [int(t) for t in args.threads.split(",")]
    if args.peak_child:
        pytorch_peak_child(args.models, args.peak_child, threads_list[-1])
        return
    if not args.tessarine:
        parser.error("--tessarine is required")

    # The engine first: it writes the model sets when they are missing.
    engine = engine_figures(args.tessarine, args.models, threads_list, args.repeat, args.small)
    for f in engine:
        print("side=tessarine " + line(f), flush=True)
    torch_figures = pytorch_figures(args.models, threads_list, args.repeat, args.steps)
    for precision in ("float32", "int8"):
        torch_figures.append(dict(figure="peak_rss", precision=precision, audio_s=15, threads=threads_list[-1],
                                  mb=pytorch_peak(args.models, precision, threads_list[-1])))
    for f in torch_figures:
        print("side=pytorch " + line(f), flush=True)
    # Which BLAS PyTorch's float32 products ran on: Debian's reference BLAS is
    # many times slower than OpenBLAS, which changes every float32 ratio.
    print("side=pytorch figure=blas libraries=" + (",".join(loaded_blas()) or "none"), flush=True)

    # The native kinds with their default joint (screened vocabulary) are what
    # is compared; ML-program lines share the keys and would replace them.
    ours = {key(f): f for f in engine if f.get("output") != "full" and "format" not in f}
    theirs = {key(f): f for f in torch_figures}
    # Engine precision -> the PyTorch precisions it is compared with.
    for (figure, precision, seconds, threads), f in sorted(ours.items(), key=lambda kv: str(kv[0])):
        value_key = {"encoder": "ms", "decoder_step": "us", "joint_step": "us", "peak_rss": "mb"}.get(figure)
        if value_key is None:
            continue
        for reference in ("float32", "int8"):
            other = theirs.get((figure, reference, seconds, threads))
            if other is None:
                continue
            ratio = float(other[value_key]) / float(f[value_key])
            extra = f" audio_s={seconds}" if seconds else ""
            # CPU time too: on a busy machine it is the steadier comparison.
            cpu_key = "cpu_" + value_key
            if cpu_key in f and cpu_key in other:
                extra_cpu = f" cpu_x={float(other[cpu_key]) / float(f[cpu_key]):.2f}"
            else:
                extra_cpu = ""
            print(f"figure=ratio of={figure} tessarine={precision} pytorch={reference}{extra} threads={threads} "
                  f"x={ratio:.2f}{extra_cpu}")
    # The share of the 15 s cost a 3 s utterance takes, on both sides.
    for side, figures in (("tessarine", ours), ("pytorch", theirs)):
        for (figure, precision, seconds, threads), f in sorted(figures.items(), key=lambda kv: str(kv[0])):
            if figure == "encoder" and seconds == "3":
                full = figures.get((figure, precision, "15", threads))
                if full:
                    share = float(f["ms"]) / float(full["ms"])
                    cpu_share = float(f["cpu_ms"]) / float(full["cpu_ms"])
                    print(f"figure=utterance_share side={side} precision={precision} threads={threads} "
                          f"percent={share * 100:.1f} cpu_percent={cpu_share * 100:.1f}")


if __name__ == "__main__":
    main()
