"""Writes the held-out test set: short utterances and one long recording,
spoken only by voices and sentences that training never uses.

    /usr/bin/python3 tools/train/make_testset.py --out models/testset

Writes OUT/NN.wav (16 kHz mono, 16 bit), OUT/texts.tsv (file, tab, text) and
OUT/long.wav with OUT/long.txt: several sentences read one after another by
one voice, longer than the engine's single window so it takes the long-audio
path.
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth  # noqa: E402
import voices  # noqa: E402

SEED = 3


def write_wav(path: str, samples: np.ndarray) -> None:
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(synth.SAMPLE_RATE)
        w.writeframes(pcm.tobytes())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--long-seconds", type=float, default=45.0)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    plan = synth.Plan(SEED, held_out=True)
    used: set[str] = set()
    rows = []
    i = 0
    while len(rows) < a.count:
        text, voice = plan.item(i)
        i += 1
        if text in used:
            continue
        audio = synth.speak(text, voice)
        if not 1.5 <= len(audio) / synth.SAMPLE_RATE <= 6.0:
            continue
        used.add(text)
        name = f"{len(rows):02d}.wav"
        write_wav(os.path.join(a.out, name), audio)
        rows.append((name, text, voice.name()))
    with open(os.path.join(a.out, "texts.tsv"), "w", encoding="utf-8") as f:
        for name, text, _ in rows:
            f.write(f"{name}\t{text}\n")
    with open(os.path.join(a.out, "voices.tsv"), "w", encoding="utf-8") as f:
        for name, _, voice in rows:
            f.write(f"{name}\t{voice}\n")

    # The long recording: one held-out voice reading sentences with short pauses.
    rng = random.Random(SEED)
    voice = voices.Voice("en-us", "linda", 165, 45, 0)
    pause = np.zeros(int(0.6 * synth.SAMPLE_RATE), np.float32)
    parts, texts, total = [], [], 0.0
    pool = [s for s in plan.sentences if s not in used and len(s.split()) >= 6]
    rng.shuffle(pool)
    for text in pool:
        audio = synth.speak(text, voice)
        if len(audio) / synth.SAMPLE_RATE > 7.0:
            continue
        parts += [audio, pause]
        texts.append(text)
        total += (len(audio) + len(pause)) / synth.SAMPLE_RATE
        if total >= a.long_seconds:
            break
    write_wav(os.path.join(a.out, "long.wav"), np.concatenate(parts))
    with open(os.path.join(a.out, "long.txt"), "w", encoding="utf-8") as f:
        f.write(" ".join(texts) + "\n")
    print(f"{len(rows)} utterances and a {total:.1f} s recording of {len(texts)} sentences "
          f"({voice.name()}) in {a.out}")


if __name__ == "__main__":
    main()
