"""Training data: utterances from the synthesis shards and non-speech items
with empty text, grouped into batches of similar length; the spectrogram
augmentation. Waveform augmentation lives in augment.py."""

from __future__ import annotations

import glob
import json
import math
import os
import random

import numpy as np
import torch

import augment

SAMPLE_RATE = 16000


class Utterance:
    __slots__ = ("shard", "start", "length", "text", "tokens", "synth")

    def __init__(self, shard, start, length, text, tokens, synth="espeak-ng"):
        self.shard, self.start, self.length, self.text, self.tokens = shard, start, length, text, tokens
        self.synth = synth

    @property
    def seconds(self) -> float:
        return self.length / SAMPLE_RATE


class Joined:
    """Two utterances spoken one after the other with a pause between them,
    so the model learns to go on after a pause, as dictation and long
    recordings need. Stands in for an Utterance in batches."""
    __slots__ = ("first", "gap", "second", "length", "tokens")

    def __init__(self, first: Utterance, gap: int, second: Utterance):
        self.first, self.gap, self.second = first, gap, second
        self.length = first.length + gap + second.length
        self.tokens = first.tokens + second.tokens

    @property
    def seconds(self) -> float:
        return self.length / SAMPLE_RATE


class NonSpeech:
    """Silence, noise, sound effects or music with nothing to type. Its audio is
    made from `seed` when the batch is read, so it costs no storage."""
    __slots__ = ("seed", "length", "tokens", "text")

    def __init__(self, seed: int, length: int):
        self.seed, self.length, self.tokens, self.text = seed, length, [], ""

    @property
    def seconds(self) -> float:
        return self.length / SAMPLE_RATE


class ShardSet:
    """All finished shards under a folder; `refresh` picks up shards written since."""

    def __init__(self, folder: str, tokenizer):
        self.folder = folder
        self.tokenizer = tokenizer
        self.audio: dict[str, np.ndarray] = {}
        self.utterances: list[Utterance] = []
        self.refresh()

    def refresh(self) -> int:
        added = 0
        for meta_path in sorted(glob.glob(os.path.join(self.folder, "*.json"))):
            base = meta_path[:-5]
            if base in self.audio or not os.path.exists(base + ".npy"):
                continue
            with open(meta_path) as f:
                meta = json.load(f)
            self.audio[base] = np.load(base + ".npy", mmap_mode="r")
            for m in meta:
                self.utterances.append(Utterance(base, m["start"], m["length"], m["text"],
                                                 self.tokenizer.encode(m["text"]),
                                                 m.get("synth", "espeak-ng")))
                added += 1
        return added

    def samples(self, u, bank: augment.SoundBank | None = None) -> np.ndarray:
        if isinstance(u, NonSpeech):
            return augment.non_speech(np.random.default_rng(u.seed), bank, u.seconds)
        if isinstance(u, Joined):
            return np.concatenate([self.samples(u.first), np.zeros(u.gap, np.float32),
                                   self.samples(u.second)])
        return np.asarray(self.audio[u.shard][u.start:u.start + u.length], dtype=np.float32) / 32768.0


def batches(utts: list[Utterance], rng: random.Random, max_seconds: float, batch_audio: float,
            max_batch: int, pause_share: float = 0.0, pool_batches: int = 40, silent_share: float = 0.0):
    """Batches of similar-length utterances no longer than max_seconds, each
    holding at most batch_audio seconds (padded) and max_batch utterances.
    About pause_share of the items are two utterances joined by a pause of
    0.3-1.2 s, where the two fit in max_seconds, and about silent_share are
    non-speech items (0.3 s up to max_seconds) with empty text."""
    pool = [u for u in utts if u.seconds <= max_seconds]
    if not pool:
        raise RuntimeError(f"no utterance is at most {max_seconds} s long")
    limit = int(max_seconds * SAMPLE_RATE)

    def draw():
        if silent_share > 0 and rng.random() < silent_share:
            seconds = min(max_seconds, rng.choice([rng.uniform(0.3, 2.0), rng.uniform(1.0, max_seconds)]))
            return NonSpeech(rng.getrandbits(63), int(seconds * SAMPLE_RATE))
        u = pool[rng.randrange(len(pool))]
        if pause_share > 0 and rng.random() < pause_share:
            gap, v = int(rng.uniform(0.3, 1.2) * SAMPLE_RATE), pool[rng.randrange(len(pool))]
            if u.length + gap + v.length <= limit:
                return Joined(u, gap, v)
        return u

    while True:
        cand = [draw() for _ in range(pool_batches * max_batch)]
        cand.sort(key=lambda u: u.length)
        out, cur = [], []
        for u in cand:
            longest = max(u.seconds, cur[-1].seconds if cur else 0.0)
            if cur and (longest * (len(cur) + 1) > batch_audio or len(cur) >= max_batch):
                out.append(cur)
                cur = []
            cur.append(u)
        if cur:
            out.append(cur)
        rng.shuffle(out)
        yield from out


def warp_frequency(mel: torch.Tensor, factor: float) -> torch.Tensor:
    """Vocal-tract-length warping of [F, T] features: bin f takes the value of
    bin f / factor (linear interpolation), so factor > 1 moves formants up."""
    f = mel.shape[0]
    src = torch.clamp(torch.arange(f, dtype=mel.dtype) / factor, 0, f - 1)
    lo = src.floor().long()
    hi = torch.clamp(lo + 1, max=f - 1)
    w = (src - lo.to(mel.dtype))[:, None]
    return mel[lo] * (1 - w) + mel[hi] * w


def spec_augment(mel: torch.Tensor, lengths: torch.Tensor, rng: np.random.Generator, strength: float):
    """Warps the frequency axis (vocal-tract length) and masks frequency bands
    and time spans of [B, F, T] features in place."""
    if strength <= 0:
        return mel
    b, f, _ = mel.shape
    for i in range(b):
        if rng.random() < 0.5 * strength:
            mel[i] = warp_frequency(mel[i], float(rng.uniform(0.88, 1.12)))
        for _ in range(2):
            w = int(rng.integers(0, int(12 * strength) + 1))
            f0 = int(rng.integers(0, f - w + 1))
            mel[i, f0:f0 + w, :] = 0.0
        t = int(lengths[i])
        for _ in range(int(t / 100 * strength) + 1):
            w = int(rng.integers(0, max(1, int(0.05 * t * strength)) + 1))
            t0 = int(rng.integers(0, max(1, t - w)))
            mel[i, :, t0:t0 + w] = 0.0
    return mel
