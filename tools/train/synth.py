"""Speaks texts with Debian's speech synthesizers (synthesizers.py) and stores
them as 16 kHz mono shards.

A shard is two files: `NNNNN.npy` (all utterances' int16 samples, end to end)
and `NNNNN.json` (per utterance: text, text kind, synthesizer, voice, start and
length in samples). Every utterance is determined by (seed, index), so a shard
that is missing is regenerated identically and an interrupted run resumes
where it stopped.

    nice -n 15 /usr/bin/python3 tools/train/synth.py --out DIR --count 120000 --jobs 1
    nice -n 15 /usr/bin/python3 tools/train/synth.py --out DIR --count 600 --seed 2 --held-out

Training draws synthesizers by TRAINING_SHARES from their training voices;
--held-out cycles through HELD_OUT_GROUPS (held-out voices, and the held-out
synthesizer) with held-out sentences only.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import synthesizers  # noqa: E402

SAMPLE_RATE = synthesizers.SAMPLE_RATE
SHARD_SIZE = 1000
TRAINING_SHARES = {"espeak-ng": 0.30, "espeak": 0.15, "flite": 0.35, "freetts": 0.20}
HELD_OUT_GROUPS = ["espeak-ng", "espeak", "flite", "freetts", "festival"]
# Longest utterance kept (s): longer texts are drawn again.
MAX_SECONDS = 14.0


class Plan:
    """Which text and voice utterance i of a run gets."""

    def __init__(self, seed: int, held_out: bool, synths: list[str] | None = None):
        self.texts = corpus.Texts(held_out)
        self.seed = seed
        self.held_out = held_out
        if held_out:
            self.synths = [s for s in (synths or HELD_OUT_GROUPS) if synthesizers.available(s)]
        else:
            self.synths = [s for s in (synths or TRAINING_SHARES) if synthesizers.available(s)]
        if not self.synths:
            raise RuntimeError("no speech synthesizer is installed (scripts/setup.sh --train)")

    def item(self, i: int) -> tuple[str, str, synthesizers.Spec]:
        """(text kind, text, voice) of utterance i."""
        rng = random.Random(self.seed * 1_000_003 + i)
        if self.held_out:
            synth = self.synths[i % len(self.synths)]
        else:
            synth = rng.choices(self.synths, weights=[TRAINING_SHARES[s] for s in self.synths])[0]
        kind, text = self.texts.draw(rng)
        return kind, text, synthesizers.draw_spec(synth, rng, self.held_out)


_plan: Plan | None = None


def _init(seed: int, held_out: bool, synths) -> None:
    global _plan
    _plan = Plan(seed, held_out, synths)


def _make_shard(args: tuple[str, int, int, int]) -> str:
    out_dir, shard, first, count = args
    base = os.path.join(out_dir, f"{shard:05d}")
    if os.path.exists(base + ".json"):
        return base
    plan = [_plan.item(i) for i in range(first, first + count)]
    audio = synthesizers.render([(text, spec) for _, text, spec in plan])
    pieces, meta, pos = [], [], 0
    for (kind, text, spec), samples in zip(plan, audio):
        if len(samples) > MAX_SECONDS * SAMPLE_RATE or len(samples) < 0.2 * SAMPLE_RATE:
            continue
        pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype(np.int16)
        pieces.append(pcm)
        meta.append({"text": text, "kind": kind, "synth": spec.synth, "voice": spec.name(),
                     "start": pos, "length": int(len(pcm))})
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
    ap.add_argument("--synths", help="comma-separated synthesizers (default: all of the side)")
    ap.add_argument("--shard-size", type=int, default=SHARD_SIZE)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    tasks = [(a.out, s, s * a.shard_size, min(a.shard_size, a.count - s * a.shard_size))
             for s in range((a.count + a.shard_size - 1) // a.shard_size)]
    with mp.Pool(a.jobs, initializer=_init, initargs=(a.seed, a.held_out, a.synths.split(",") if a.synths else None)) as pool:
        for done in pool.imap_unordered(_make_shard, tasks):
            print("shard", done, flush=True)


if __name__ == "__main__":
    main()
