"""Speaks texts with espeak-ng and stores them as 16 kHz mono shards.

A shard is two files: `NNNNN.npy` (all utterances' int16 samples, end to end)
and `NNNNN.json` (per utterance: text, voice, start and length in samples).
Every utterance is determined by (seed, index), so a shard that is missing is
regenerated identically and an interrupted run resumes where it stopped.

    nice -n 15 /usr/bin/python3 tools/train/synth.py --out DIR --count 120000 --jobs 2
"""

from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import random
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import voices  # noqa: E402

ESPEAK_RATE = 22050
SAMPLE_RATE = 16000
SHARD_SIZE = 2000
# Share of utterances that are runs of dictionary words rather than sentences.
WORD_LIST_SHARE = 0.15


def speak(text: str, voice: voices.Voice) -> np.ndarray:
    """The voice's rendering of the text as float32 samples at 16 kHz."""
    out = subprocess.run(["espeak-ng", *voice.espeak_args(), "--stdout", text],
                         check=True, capture_output=True).stdout
    if len(out) < 44 or out[:4] != b"RIFF" or out[36:40] != b"data":
        raise RuntimeError(f"espeak-ng gave no WAV for {voice.name()}: {text!r}")
    pcm = np.frombuffer(out[44:], dtype="<i2").astype(np.float32) / 32768.0
    return resample(pcm, ESPEAK_RATE, SAMPLE_RATE)


_resamplers: dict = {}


def resample(x: np.ndarray, src: int, dst: int) -> np.ndarray:
    import torch
    import torchaudio.functional as AF
    torch.set_num_threads(1)
    y = AF.resample(torch.from_numpy(x), src, dst, lowpass_filter_width=16)
    return y.numpy()


class Plan:
    """Which text and voice utterance i of a run gets."""

    def __init__(self, seed: int, held_out: bool):
        d = corpus.Dictionary()
        train, held = corpus.split_sentences(d)
        self.dictionary = d
        self.sentences = held if held_out else train
        self.words = corpus.word_vocabulary(d)
        if held_out:
            self.variants, self.odd = list(voices.HELD_OUT_VARIANTS), None
        else:
            self.variants, self.odd = voices.training_variants()
        self.seed = seed
        self.held_out = held_out

    def item(self, i: int) -> tuple[str, voices.Voice]:
        rng = random.Random(self.seed * 1_000_003 + i)
        if not self.held_out and rng.random() < WORD_LIST_SHARE:
            text = corpus.word_list_sentence(rng, self.dictionary, self.words)
        else:
            text = rng.choice(self.sentences)
        return text, voices.random_voice(rng, self.variants, self.odd)


_plan: Plan | None = None


def _init(seed: int, held_out: bool) -> None:
    global _plan
    os.nice(0)
    _plan = Plan(seed, held_out)


def _make_shard(args: tuple[str, int, int, int]) -> str:
    out_dir, shard, first, count = args
    base = os.path.join(out_dir, f"{shard:05d}")
    if os.path.exists(base + ".json"):
        return base
    pieces, meta, pos = [], [], 0
    for i in range(first, first + count):
        text, voice = _plan.item(i)
        audio = speak(text, voice)
        pcm = np.clip(np.round(audio * 32767.0), -32768, 32767).astype(np.int16)
        pieces.append(pcm)
        meta.append({"text": text, "voice": voice.name(), "start": pos, "length": int(len(pcm))})
        pos += len(pcm)
    np.save(base + ".npy.tmp.npy", np.concatenate(pieces))
    os.replace(base + ".npy.tmp.npy", base + ".npy")
    with open(base + ".json.tmp", "w") as f:
        json.dump(meta, f)
    os.replace(base + ".json.tmp", base + ".json")
    return base


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--held-out", action="store_true", help="held-out voices and sentences")
    ap.add_argument("--shard-size", type=int, default=SHARD_SIZE)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    tasks = [(a.out, s, s * a.shard_size, min(a.shard_size, a.count - s * a.shard_size))
             for s in range((a.count + a.shard_size - 1) // a.shard_size)]
    with mp.Pool(a.jobs, initializer=_init, initargs=(a.seed, a.held_out)) as pool:
        for done in pool.imap_unordered(_make_shard, tasks):
            print("shard", done, flush=True)


if __name__ == "__main__":
    main()
