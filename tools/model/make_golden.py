#!/usr/bin/python3
"""Writes the golden fixtures of the runtime tests (engine/tests/runtime/golden/).

A small model set with random weights (fixed seed) is exported with
export_model_set; each case is a directory in the compiled-model format
(kind "fixture") whose tensors are the inputs and the expected outputs.
Expected outputs come from the reference modules run in float64 on the
exported float32 weights, so the C++ tests measure their own rounding only.
The same set is also exported with 8-bit weight matrices (models_int8/, with a
4-bit EncoderInt4.mlmodelc): the tests measure their drift against the same
float64 expectations.

    /usr/bin/python3 tools/model/make_golden.py [output-dir]
    /usr/bin/python3 tools/model/make_golden.py --full-width output-dir

--full-width writes the same cases for the full-size layer widths (with two
Conformer blocks, about 250 MB): a heavier check run by hand with
TESSARINE_GOLDEN_DIR=output-dir and the golden test executable.
"""

import copy
import dataclasses
import os
import shutil
import sys

import numpy as np
import torch
import torchaudio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessarine_model import (Decoder, DecoderConfig, Encoder, EncoderConfig, Joint, JointConfig,  # noqa: E402
                             Preprocessor, PreprocessorConfig, export_joint, export_model_set,
                             write_compiled_model)

SEED = 20241213
BLANK_ID = 8192
# Decisions closer than this (in logits) could flip between float32 and float64.
MIN_MARGIN = 1e-3
# The full-width check accepts closer decisions: its float32 errors are still far
# smaller, and with 8193 classes wider margins would take many seeds to find.
MIN_MARGIN_FULL_WIDTH = 1e-4

SMALL = dict(
    preprocessor=PreprocessorConfig(n_mels=16),
    encoder=EncoderConfig(n_mels=16, subsampling_channels=8, d_model=32, num_layers=2, num_heads=4, ffn_dim=64,
                          conv_kernel=5, output_dim=24),
    decoder=DecoderConfig(vocab_size=20, blank_id=BLANK_ID, hidden_size=16, num_layers=2),
    joint=JointConfig(encoder_dim=24, decoder_dim=16, joint_dim=24, vocab_size=20, blank_id=BLANK_ID, top_k=4),
)


def write_case(root, name, arrays, note):
    tensors = []
    for key, value in arrays.items():
        a = value.detach().cpu().numpy() if torch.is_tensor(value) else np.asarray(value)
        a = a.astype(np.int32) if np.issubdtype(a.dtype, np.integer) else a.astype(np.float32)
        tensors.append((key, a))
    write_compiled_model(os.path.join(root, "cases", name), "fixture", {"note": note}, [], [], tensors)


FULL_WIDTH = dict(
    preprocessor=PreprocessorConfig(),
    encoder=EncoderConfig(num_layers=2),
    decoder=DecoderConfig(),
    joint=JointConfig(top_k=8),
)


def make_models(seed, sizes):
    torch.manual_seed(seed)
    p = Preprocessor(sizes["preprocessor"])
    e = Encoder(sizes["encoder"])
    d = Decoder(sizes["decoder"])
    j = Joint(sizes["joint"])
    with torch.no_grad():
        # Random batch-norm statistics, so folding them is tested too.
        for block in e.layers:
            bn = block.conv.batch_norm
            bn.running_mean.uniform_(-0.5, 0.5)
            bn.running_var.uniform_(0.5, 2.0)
            bn.weight.uniform_(0.5, 1.5)
            bn.bias.uniform_(-0.2, 0.2)
        # Make the blank a frequent decision. With a large vocabulary the best of
        # many random logits lies far above the blank's, so the blank is lifted by
        # the median of that gap over random inputs (about half the decisions).
        v = j.config.vocab_size
        if v <= 100:
            j.out.bias[v] += 1.0
        else:
            # Probe with random frames against both random predictions (as the joint
            # case uses) and the real primed prediction (as the chain starts with).
            h, c = d.initial_state()
            primed = d.step(torch.tensor([[BLANK_ID]]), h, c)[0].transpose(1, 2)
            predictions = torch.cat([torch.randn(64, 1, j.config.decoder_dim), primed.expand(64, 1, -1)])
            probe = j.forward(torch.randn(128, 1, j.config.encoder_dim), predictions)
            tokens = probe[:, 0, 0, :v + 1]
            j.out.bias[v] += float((tokens[:, :v].max(-1).values - tokens[:, v]).median())
    for m in (p, e, d, j):
        m.eval()
    return p, e, d, j


def speechlike(n, generator):
    t = torch.arange(n, dtype=torch.float64) / 16000.0
    x = torch.zeros(n, dtype=torch.float64)
    for f, a in ((220.0, 0.3), (660.0, 0.2), (1800.0, 0.1), (3500.0, 0.05)):
        x += a * torch.sin(2 * torch.pi * f * t * (1 + 0.05 * torch.sin(2 * torch.pi * 3 * t)))
    return (x + 0.02 * torch.randn(n, generator=generator, dtype=torch.float64)).float()


def margin(values):
    top = torch.topk(values, 2).values
    return float(top[0] - top[1])


def joint_logits(j64, enc_step, dec_step):
    return j64.forward(enc_step.transpose(1, 2), dec_step.transpose(1, 2))[0, 0, 0]


def decision_margin(j64, enc_step, dec_step):
    c = j64.config
    logits = joint_logits(j64, enc_step, dec_step)
    return min(margin(logits[:c.vocab_size + 1]), margin(logits[c.vocab_size + 1:]))


def greedy(d64, j64, encoder, length, max_symbols=3):
    """The chain test's decoding loop: blank advances by max(duration, 1); a token is
    emitted, fed back and advances by its duration; at most max_symbols per frame."""
    c = j64.config
    h, cstate = d64.initial_state(dtype=torch.float64)
    out, h, cstate = d64.step(torch.tensor([[BLANK_ID]]), h, cstate)
    tokens, frames, probs, durations, margins = [], [], [], [], []
    t, emitted = 0, 0
    while t < length:
        enc_step = encoder[:, :, t:t + 1]
        margins.append(decision_margin(j64, enc_step, out))
        r = j64.decide(enc_step, out)
        token, duration = int(r["token_id"]), c.durations[int(r["duration"])]
        if token == BLANK_ID:
            t += max(duration, 1)
            emitted = 0
            continue
        tokens.append(token)
        frames.append(t)
        probs.append(float(r["token_prob"]))
        durations.append(int(r["duration"]))
        out, h, cstate = d64.step(torch.tensor([[token]]), h, cstate)
        emitted += 1
        if duration > 0 or emitted >= max_symbols:
            t += max(duration, 1)
            emitted = 0
    return tokens, frames, probs, durations, min(margins)


def build(root, seed, sizes):
    p, e, d, j = make_models(seed, sizes)
    n_mels, width = p.config.n_mels, e.config.output_dim
    hidden, layers = d.config.hidden_size, d.config.num_layers
    shutil.rmtree(root, ignore_errors=True)
    export_model_set(p, e, d, j, os.path.join(root, "models"),
                     metadata={"author": "make_golden.py", "license": "test fixture"})
    export_model_set(p, e, d, j, os.path.join(root, "models_int8"), precision="int8",
                     int4_encoder_name="EncoderInt4.mlmodelc",
                     metadata={"author": "make_golden.py", "license": "test fixture"})
    # A deliberately broken model for the load-failure tests: its description
    # claims one more vocabulary token than its tensors hold.
    broken = copy.deepcopy(j)
    broken.config = dataclasses.replace(j.config, vocab_size=j.config.vocab_size + 1, top_k=0)
    export_joint(broken, os.path.join(root, "broken", "JointDecisionv3.mlmodelc"),
                 metadata={"note": "vocab_size does not match the tensors"})
    p64, e64, d64, j64 = (copy.deepcopy(m).double() for m in (p, e, d, j))
    gen = torch.Generator().manual_seed(seed)
    worst = float("inf")

    with torch.no_grad():
        # Preprocessor: valid length inside the window, garbage after it.
        audio = speechlike(12000, gen)
        audio[9000:] = torch.randn(3000, generator=gen)
        for name, length in (("preprocessor_padded", 9000), ("preprocessor_full", 12000)):
            mel, mel_length = p64(audio[None].double(), torch.tensor([length]))
            write_case(root, name, {"audio_signal": audio[None], "audio_length": [length],
                                    "mel": mel, "mel_length": mel_length},
                       "preprocessor: audio in, mel out")

        # Mel power spectrogram of the full-size front end against torchaudio.
        full = PreprocessorConfig()
        clip = speechlike(8000, gen)
        ta = torchaudio.transforms.MelSpectrogram(
            sample_rate=full.sample_rate, n_fft=full.n_fft, win_length=full.win_length,
            hop_length=full.hop_length, f_min=full.f_min, f_max=full.f_max, n_mels=full.n_mels,
            power=2.0, center=True, pad_mode="constant", norm="slaney", mel_scale="slaney")
        power = ta.double()(clip.double())
        write_case(root, "mel_torchaudio", {"audio": clip, "power_mel": power,
                                            "config": [full.sample_rate, full.n_fft, full.win_length,
                                                       full.hop_length, full.n_mels]},
                   "torchaudio MelSpectrogram(power=2, slaney scale and norm, zero padding): [n_mels, frames]")

        # Encoder: random features, valid length 97 of 120, garbage after it.
        mel = torch.randn(1, n_mels, 120, generator=gen, dtype=torch.float64)
        enc, enc_length = e64(mel, torch.tensor([97]))
        write_case(root, "encoder", {"mel": mel, "mel_length": [97], "encoder": enc, "encoder_length": enc_length},
                   "encoder: mel in, encoder out")

        # Decoder: a chain of steps from a random state, blank included.
        tokens = [BLANK_ID, 3, 7, 19, BLANK_ID, 0]
        h = torch.randn(layers, 1, hidden, generator=gen, dtype=torch.float64) * 0.5
        c = torch.randn(layers, 1, hidden, generator=gen, dtype=torch.float64) * 0.5
        h0, c0 = h.clone(), c.clone()
        outs, hs, cs = [], [], []
        for tok in tokens:
            out, h, c = d64.step(torch.tensor([[tok]]), h, c)
            outs.append(out[0, :, 0]); hs.append(h[:, 0]); cs.append(c[:, 0])
        write_case(root, "decoder", {"targets": tokens, "h_in": h0, "c_in": c0, "decoder": torch.stack(outs),
                                     "h_out": torch.stack(hs), "c_out": torch.stack(cs)},
                   "decoder: steps chained from h_in/c_in; per step decoder [H], h_out/c_out [L, H]")

        # Joint: independent frame/prediction pairs.
        steps = 8
        enc_steps = torch.randn(steps, width, generator=gen, dtype=torch.float64)
        dec_steps = torch.randn(steps, hidden, generator=gen, dtype=torch.float64)
        cols = {k: [] for k in ("token_id", "token_prob", "duration", "top_k_ids", "top_k_logits")}
        for s in range(steps):
            es, ds = enc_steps[s][None, :, None], dec_steps[s][None, :, None]
            worst = min(worst, decision_margin(j64, es, ds))
            r = j64.decide(es, ds)
            for k in cols:
                cols[k].append(r[k].reshape(-1))
        write_case(root, "joint", {"encoder_step": enc_steps, "decoder_step": dec_steps,
                                   **{k: torch.stack(v) for k, v in cols.items()}},
                   "joint: per step token_id, token_prob, duration, top_k_ids, top_k_logits")

        # Whole chain: audio -> preprocessor -> encoder -> greedy decoder/joint loop.
        audio = speechlike(12000, gen)
        mel, mel_length = p64(audio[None].double(), torch.tensor([11000]))
        enc, enc_length = e64(mel, mel_length)
        tokens, frames, probs, durations, m = greedy(d64, j64, enc, int(enc_length))
        worst = min(worst, m)
        write_case(root, "chain", {"audio_signal": audio[None], "audio_length": [11000], "mel": mel,
                                   "encoder": enc, "encoder_length": enc_length, "tokens": tokens,
                                   "frames": frames, "token_prob": probs, "duration": durations},
                   "chain: audio to tokens with the greedy loop of the test")
        if not tokens:
            worst = -1.0
    return worst


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    sizes, min_margin = SMALL, MIN_MARGIN
    if args and args[0] == "--full-width":
        sizes, min_margin, args = FULL_WIDTH, MIN_MARGIN_FULL_WIDTH, args[1:]
        if not args:
            raise SystemExit("--full-width needs an output directory")
    root = args[0] if args else os.path.join(here, "..", "..", "engine", "tests", "runtime", "golden")
    root = os.path.abspath(root)
    # Deterministic search for weights whose decisions are not near ties.
    for seed in range(SEED, SEED + 50):
        worst = build(root, seed, sizes)
        print(f"seed {seed}: smallest decision margin {worst:.5f}", flush=True)
        if worst >= min_margin:
            print(f"golden fixtures written to {root} (seed {seed}, smallest decision margin {worst:.4f})")
            return
    raise SystemExit("no seed gave decisions clear of ties")


if __name__ == "__main__":
    main()
