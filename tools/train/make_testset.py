"""Writes the held-out test set of the golden test: per group, utterances that
training never hears, and non-speech recordings whose expected text is empty.

    /usr/bin/python3 tools/train/make_testset.py --out models/testset

OUT/texts.tsv lists every file with its group and text (file, tab, group, tab,
text); OUT/voices.tsv names the voice of each spoken file.

| group | files | what |
|---|---|---|
| espeak-ng | NN.wav, long.wav | the first generation's set: held-out espeak-ng variants; kept as they are |
| espeak | espeak-NN.wav | the older espeak engine's held-out variants f2 and m3 |
| flite | flite-NN.wav | flite's held-out voice rms |
| freetts | freetts-NN.wav | freetts's held-out voice kevin |
| festival | festival-NN.wav | festival, never heard in training (all its voices) |
| silence, noise, music | GROUP-NN.wav | made with sox's own generators, which training does not use; empty text |

All sentences are held out by the corpus's hash (every kind of text: fortune
cookies, WordNet examples, README prose, everyday dictation).
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import synthesizers  # noqa: E402

SEED = 3
SAMPLE_RATE = synthesizers.SAMPLE_RATE
# Spoken groups and how many utterances each gets.
SPOKEN = {"espeak": 6, "flite": 8, "freetts": 6, "festival": 9}
NON_SPEECH = {"silence": 2, "noise": 3, "music": 3}
# The first generation's files, kept unchanged.
KEPT_GROUP = "espeak-ng"


def write_wav(path: str, samples: np.ndarray) -> None:
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(pcm.tobytes())


def read_rows(path: str) -> list[tuple[str, str, str]]:
    """(file, group, text) rows of texts.tsv; the first generation's two-column
    rows (file, text) belong to the espeak-ng group."""
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 2:
                rows.append((parts[0], KEPT_GROUP, parts[1]))
            elif len(parts) == 3:
                rows.append((parts[0], parts[1], parts[2]))
            elif line.strip():
                raise ValueError(f"{path}: bad line {line!r}")
    return rows


def sox_non_speech(group: str, index: int, rng: random.Random) -> list[str]:
    """sox arguments (after `-n`) for one non-speech recording."""
    seconds = round(rng.uniform(1.5, 6.0), 2)
    if group == "silence":
        kinds = [["trim", "0", str(seconds)],
                 ["synth", str(seconds), "whitenoise", "vol", "0.0005"],
                 ["synth", str(seconds), "brownnoise", "vol", "0.003"],
                 ["synth", str(seconds), "pinknoise", "vol", "0.001"]]
        return kinds[index % len(kinds)]
    if group == "noise":
        kinds = [["synth", str(seconds), "pinknoise", "vol", "0.15"],
                 ["synth", str(seconds), "brownnoise", "vol", "0.4", "lowpass", "800"],
                 ["synth", str(seconds), "whitenoise", "vol", "0.05", "bandpass", "1500", "2q"],
                 ["synth", str(seconds), "sine", "60", "sine", "120", "sine", "180", "vol", "0.2"],
                 ["synth", str(seconds), "pinknoise", "vol", "0.2", "tremolo", "0.5", "60"]]
        return kinds[index % len(kinds)]
    notes = ["C3", "E3", "G3", "A3", "C4", "D4", "E4", "G4", "A4", "C5"]
    if index % 2 == 0:
        chord = rng.sample(notes, 3)
        return ["synth", str(seconds), *[x for n in chord for x in ("pluck", n)], "vol", "0.3"]
    # A tone gliding between two notes, with a tremolo for a beat.
    tone = ["square", "sawtooth", "triangle", "sine"][index % 4]
    return ["synth", str(seconds), tone, f"{rng.choice(notes)}-{rng.choice(notes)}", "tremolo",
            str(rng.uniform(2, 8)), "60", "vol", "0.2"]


def make_non_speech(out: str, group: str, index: int, rng: random.Random) -> str:
    name = f"{group}-{index:02d}.wav"
    subprocess.run(["sox", "-n", "-r", str(SAMPLE_RATE), "-b", "16", "-c", "1", os.path.join(out, name),
                    *sox_non_speech(group, index, rng)], check=True, capture_output=True)
    return name


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    kept = [r for r in read_rows(os.path.join(a.out, "texts.tsv")) if r[1] == KEPT_GROUP]
    voices_path = os.path.join(a.out, "voices.tsv")
    kept_voices = {}
    if os.path.exists(voices_path):
        with open(voices_path, encoding="utf-8") as f:
            kept_voices = dict(line.rstrip("\n").split("\t", 1) for line in f if line.strip())
    texts = corpus.Texts(held_out=True)
    used = {corpus.words_key(r[2]) for r in kept}
    rows = list(kept)
    voice_rows = [(r[0], kept_voices.get(r[0], "")) for r in kept]
    for group, count in SPOKEN.items():
        rng = random.Random(f"{SEED}-{group}")
        made = 0
        while made < count:
            _, text = texts.draw(rng)
            key = corpus.words_key(text)
            if key in used or not 3 <= len(key.split()) <= 16:
                continue
            spec = synthesizers.draw_spec(group, rng, held_out=True)
            if group == "festival":
                # Every festival voice gets its share.
                spec = synthesizers.Spec("festival", synthesizers.FESTIVAL_VOICES[made % 3], spec.rate, spec.pitch)
            audio = synthesizers.render([(text, spec)])[0]
            if not 1.0 <= len(audio) / SAMPLE_RATE <= 8.0:
                continue
            used.add(key)
            name = f"{group}-{made:02d}.wav"
            write_wav(os.path.join(a.out, name), audio)
            rows.append((name, group, text))
            voice_rows.append((name, spec.name()))
            made += 1
    for group, count in NON_SPEECH.items():
        rng = random.Random(f"{SEED}-{group}")
        for i in range(count):
            rows.append((make_non_speech(a.out, group, i, rng), group, ""))
    with open(os.path.join(a.out, "texts.tsv"), "w", encoding="utf-8") as f:
        for name, group, text in rows:
            f.write(f"{name}\t{group}\t{text}\n")
    with open(voices_path, "w", encoding="utf-8") as f:
        for name, voice in voice_rows:
            f.write(f"{name}\t{voice}\n")
    print(f"{len(rows)} files in {a.out}")


if __name__ == "__main__":
    main()
