"""The synthetic voices: espeak-ng English accents combined with voice variants,
speaking rates, pitches and word gaps. Some variants are never used for
training; the held-out test set is spoken by them only."""

from __future__ import annotations

import dataclasses
import os
import random

ACCENTS = [
    "en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
    "en-gb-x-gbcwmd", "en-029", "en-us-nyc",
]

VARIANT_DIR = "/usr/lib/x86_64-linux-gnu/espeak-ng-data/voices/!v"

# Ordinary-sounding variants kept out of training for the held-out test.
HELD_OUT_VARIANTS = ["f2", "m3", "Annie", "benjamin", "edward2", "linda", "quincy", "steph3"]

# Variants too strange for a dictation user (robots, monsters, croaks) are
# kept, but rarely: they teach robustness without dominating the data.
ODD_VARIANTS = {
    "Demonic", "croak", "UniRobot", "anikaRobot", "RicishayMax", "RicishayMax2",
    "RicishayMax3", "Tweaky", "klatt", "klatt2", "klatt3", "klatt4", "klatt5",
    "klatt6", "robosoft", "robosoft2", "robosoft3", "robosoft4", "robosoft5",
    "robosoft6", "robosoft7", "robosoft8", "whisper", "whisperf", "Mr serious",
    "AnxiousAndy", "kaukovalta", "fast",
}


def all_variants() -> list[str]:
    return sorted(os.listdir(VARIANT_DIR))


def training_variants() -> tuple[list[str], list[str]]:
    """(ordinary, odd) variants allowed in training."""
    names = [v for v in all_variants() if v not in HELD_OUT_VARIANTS]
    return [v for v in names if v not in ODD_VARIANTS], [v for v in names if v in ODD_VARIANTS]


@dataclasses.dataclass(frozen=True)
class Voice:
    accent: str
    variant: str
    rate: int    # words per minute
    pitch: int   # 0..99
    gap: int     # extra pause between words, units of 10 ms

    def espeak_args(self) -> list[str]:
        return ["-v", f"{self.accent}+{self.variant}", "-s", str(self.rate),
                "-p", str(self.pitch), "-g", str(self.gap)]

    def name(self) -> str:
        return f"{self.accent}+{self.variant} s{self.rate} p{self.pitch} g{self.gap}"


def random_voice(rng: random.Random, variants: list[str], odd: list[str] | None = None) -> Voice:
    pool = odd if odd and rng.random() < 0.08 else variants
    return Voice(
        accent=rng.choice(ACCENTS),
        variant=rng.choice(pool),
        rate=int(rng.triangular(115, 240, 170)),
        pitch=rng.randint(15, 85),
        gap=rng.choice([0, 0, 0, 0, 1, 2, 3]),
    )
