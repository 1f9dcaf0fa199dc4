"""Measures a checkpoint's word error rate with greedy decoding in PyTorch:
on held-out synthesis shards and on the committed test set, per group
(synthesizer), with the share of non-speech files that come out empty, and on
the long recording (decoded whole here; the engine splits it into
overlapping windows). --checkpoint takes a train.py checkpoint, a snapshot or
an exported model set.

    /usr/bin/python3 tools/train/evaluate.py --checkpoint RUN/best.pt \\
        --pieces tools/train/pieces.model [--shards D/heldout] [--testset models/testset]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
import wave

import numpy as np
import sentencepiece as spm
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import decode  # noqa: E402
import make_testset  # noqa: E402
import warm_start  # noqa: E402
from export import load  # noqa: E402


def read_wav(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        if w.getframerate() != data.SAMPLE_RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(f"{path}: expected 16 kHz mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


@torch.no_grad()
def transcribe(model, tokenizer, wave_: np.ndarray) -> str:
    audio = torch.from_numpy(wave_)[None]
    mel, mel_len = model.preprocessor(audio, torch.tensor([len(wave_)]))
    enc, enc_len = model.encoder(mel, mel_len)
    return tokenizer.decode(decode.greedy_tdt(model, enc.transpose(1, 2)[0], int(enc_len[0])))


def load_any(path: str):
    """A model from a train.py checkpoint, a snapshot or an exported model set."""
    model = warm_start.from_export(path) if os.path.isdir(path) else load(path)
    model.eval()
    return model


def score(pairs) -> dict:
    e = n = ex = exn = 0
    for ref, hyp in pairs:
        a, b = decode.word_errors(ref, hyp)
        c, d = decode.exact_errors(ref, hyp)
        e, n, ex, exn = e + a, n + b, ex + c, exn + d
    return {"wer": e / max(1, n), "words": n, "wer_cased": ex / max(1, exn)}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--pieces", required=True)
    ap.add_argument("--shards")
    ap.add_argument("--testset")
    ap.add_argument("--limit", type=int, default=400)
    ap.add_argument("--show", type=int, default=0, help="print this many wrong transcripts")
    a = ap.parse_args()
    torch.set_num_threads(1)
    model = load_any(a.checkpoint)
    tokenizer = spm.SentencePieceProcessor(model_file=a.pieces)
    report = {}
    wrong = []
    if a.shards:
        shards = data.ShardSet(a.shards, tokenizer)
        pairs = []
        t0 = time.time()
        seconds = 0.0
        for u in shards.utterances[:a.limit]:
            w = shards.samples(u)
            seconds += len(w) / data.SAMPLE_RATE
            pairs.append((u.text, transcribe(model, tokenizer, w)))
        report["shards"] = dict(score(pairs), utterances=len(pairs),
                                realtime=seconds / (time.time() - t0))
        synths = [u.synth for u in shards.utterances[:a.limit]]
        for name in sorted(set(synths)):
            group = [p for p, s in zip(pairs, synths) if s == name]
            report["shards"][name] = dict(score(group), utterances=len(group))
        wrong += [p for p in pairs if decode.word_errors(*p)[0]]
    if a.testset:
        groups: dict[str, list] = {}
        empty = quiet = 0
        for name, group, text in make_testset.read_rows(os.path.join(a.testset, "texts.tsv")):
            hyp = transcribe(model, tokenizer, read_wav(os.path.join(a.testset, name)))
            if text:
                groups.setdefault(group, []).append((text, hyp))
            else:
                quiet += 1
                empty += hyp.strip() == ""
                if hyp.strip():
                    wrong.append((f"({name})", hyp))
        report["testset"] = {g: dict(score(p), utterances=len(p)) for g, p in sorted(groups.items())}
        report["testset"]["non-speech empty"] = empty / max(1, quiet)
        wrong += [p for ps in groups.values() for p in ps if decode.word_errors(*p)[0]]
        with open(os.path.join(a.testset, "long.txt"), encoding="utf-8") as f:
            ref = f.read().strip()
        hyp = transcribe(model, tokenizer, read_wav(os.path.join(a.testset, "long.wav")))
        report["long"] = score([(ref, hyp)])
        report["long"]["text"] = hyp
    print(json.dumps(report, indent=2))
    for ref, hyp in wrong[:a.show]:
        print(f"ref: {ref}\nhyp: {hyp}\n")


if __name__ == "__main__":
    main()
