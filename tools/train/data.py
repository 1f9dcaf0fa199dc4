"""Training data: utterances from the synthesis shards, grouped into batches of
similar length, and the augmentations applied to them."""

from __future__ import annotations

import glob
import json
import math
import os
import random

import numpy as np
import torch
import torchaudio.functional as AF

SAMPLE_RATE = 16000


class Utterance:
    __slots__ = ("shard", "start", "length", "text", "tokens")

    def __init__(self, shard, start, length, text, tokens):
        self.shard, self.start, self.length, self.text, self.tokens = shard, start, length, text, tokens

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
                                                 self.tokenizer.encode(m["text"])))
                added += 1
        return added

    def samples(self, u: Utterance | Joined) -> np.ndarray:
        if isinstance(u, Joined):
            return np.concatenate([self.samples(u.first), np.zeros(u.gap, np.float32),
                                   self.samples(u.second)])
        return np.asarray(self.audio[u.shard][u.start:u.start + u.length], dtype=np.float32) / 32768.0


def batches(utts: list[Utterance], rng: random.Random, max_seconds: float, batch_audio: float,
            max_batch: int, pause_share: float = 0.0, pool_batches: int = 40):
    """Batches of similar-length utterances no longer than max_seconds, each
    holding at most batch_audio seconds (padded) and max_batch utterances.
    About pause_share of the items are two utterances joined by a pause of
    0.3-1.2 s, where the two fit in max_seconds."""
    pool = [u for u in utts if u.seconds <= max_seconds]
    if not pool:
        raise RuntimeError(f"no utterance is at most {max_seconds} s long")
    limit = int(max_seconds * SAMPLE_RATE)

    def draw():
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


class Augmenter:
    """Waveform augmentation: gain, speed, silence around the speech, room
    reverberation and background noise."""

    def __init__(self, rng: np.random.Generator):
        self.rng = rng

    def __call__(self, x: np.ndarray, strength: float) -> np.ndarray:
        r = self.rng
        if strength <= 0:
            return x
        if r.random() < 0.3 * strength:
            factor = r.choice([0.9, 1.1])
            x = AF.resample(torch.from_numpy(x), int(SAMPLE_RATE * factor) // 100, SAMPLE_RATE // 100,
                            lowpass_filter_width=8).numpy()
        lead = int(r.uniform(0, 0.35) * SAMPLE_RATE * strength)
        tail = int(r.uniform(0, 0.35) * SAMPLE_RATE * strength)
        x = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
        if r.random() < 0.25 * strength:
            x = self.reverb(x)
        x = x * np.float32(10 ** (r.uniform(-10, 4) / 20))
        if r.random() < 0.7 * strength:
            x = x + self.noise(len(x), x)
        return np.clip(x, -1.0, 1.0).astype(np.float32)

    def reverb(self, x: np.ndarray) -> np.ndarray:
        r = self.rng
        rt60 = r.uniform(0.15, 0.6)
        n = int(rt60 * SAMPLE_RATE)
        t = np.arange(n) / SAMPLE_RATE
        ir = r.standard_normal(n) * np.exp(-6.9 * t / rt60)
        ir[0] = 1.0 / r.uniform(0.2, 0.8)   # direct path against the diffuse tail
        ir = ir / np.sqrt(np.sum(ir ** 2))
        size = 1 << int(math.ceil(math.log2(len(x) + n)))
        y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(ir, size), size)[:len(x)]
        peak = np.max(np.abs(y)) + 1e-9
        return (y * (np.max(np.abs(x)) / peak)).astype(np.float32)

    def noise(self, n: int, speech: np.ndarray) -> np.ndarray:
        r = self.rng
        white = r.standard_normal(n)
        colour = r.integers(0, 3)
        if colour:
            # Pink-ish (1/f) or brown (1/f^2) noise by shaping the spectrum.
            spec = np.fft.rfft(white)
            f = np.arange(len(spec), dtype=np.float64)
            f[0] = 1.0
            spec = spec / (f ** (0.5 * colour))
            white = np.fft.irfft(spec, n)
        level = np.sqrt(np.mean(speech.astype(np.float64) ** 2)) + 1e-6
        snr_db = r.uniform(5, 40)
        white = white / (np.sqrt(np.mean(white ** 2)) + 1e-12) * level / 10 ** (snr_db / 20)
        return white.astype(np.float32)


def spec_augment(mel: torch.Tensor, lengths: torch.Tensor, rng: np.random.Generator, strength: float):
    """Masks frequency bands and time spans of [B, F, T] features in place."""
    if strength <= 0:
        return mel
    b, f, _ = mel.shape
    for i in range(b):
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
