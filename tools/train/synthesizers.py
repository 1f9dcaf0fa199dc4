"""The speech synthesizers Debian ships, each with its voices, the part of
them held out for testing, and per-utterance speaking rate and pitch.

| synthesizer | training voices | held out |
|---|---|---|
| espeak-ng | 8 English accents x its voice variants | variants in voices.HELD_OUT_VARIANTS |
| espeak (the older engine) | 7 English accents x variants | variants f2, m3 |
| flite | kal, kal16, awb, slt | rms |
| freetts | kevin16 | kevin (8 kHz) |
| festival | none | every voice: kal and ked diphones, the slt HTS voice |

A voice is a `Spec`: synthesizer, voice name and the rate and pitch settings
drawn for one utterance. Rendering is deterministic for a given text and Spec.
Synthesizers that cannot change rate or pitch themselves get a tempo and pitch
shift afterwards (sox), with the same effect.
"""

from __future__ import annotations

import dataclasses
import os
import random
import shutil
import subprocess
import tempfile
import wave

import numpy as np

import voices

SAMPLE_RATE = 16000

ESPEAK_DATA = "/usr/lib/x86_64-linux-gnu/espeak-data"
ESPEAK_ACCENTS = ["en", "en-us", "en-sc", "en-n", "en-rp", "en-wm", "en-wi"]
ESPEAK_HELD_OUT = ["f2", "m3"]
# The older engine's variants; klatt ones sound alike, whisper rarely.
ESPEAK_VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "croak",
                   "klatt", "klatt2", "klatt3", "klatt4", "whisper", "whisperf"]

FLITE_VOICES = {"kal": 8000, "kal16": 16000, "awb": 16000, "slt": 16000, "rms": 16000}
FLITE_HELD_OUT = ["rms"]
# Mean pitch (Hz) range that sounds natural for each flite voice.
FLITE_PITCH = {"kal": (85, 135), "kal16": (85, 135), "awb": (85, 135), "rms": (80, 130), "slt": (150, 230)}

FREETTS_JAR = "/usr/share/java/freetts.jar"
FREETTS_VOICES = ["kevin16", "kevin"]
FREETTS_HELD_OUT = ["kevin"]

FESTIVAL_VOICES = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]

# Whole synthesizers that training never hears.
HELD_OUT_SYNTHESIZERS = ["festival"]


@dataclasses.dataclass(frozen=True)
class Spec:
    synth: str
    voice: str
    rate: float = 1.0        # speaking rate relative to the voice's own (>1 faster)
    pitch: float = 0.0       # semitones, for synthesizers shifted afterwards
    native: tuple = ()       # synthesizer-specific settings, as (name, value) pairs

    def name(self) -> str:
        extra = " ".join(f"{k}{v}" for k, v in self.native)
        return f"{self.synth}:{self.voice} r{self.rate:.2f} p{self.pitch:+.1f}" + (f" {extra}" if extra else "")


def available(synth: str) -> bool:
    tool = {"espeak-ng": "espeak-ng", "espeak": "espeak", "flite": "flite", "festival": "festival",
            "freetts": "java"}[synth]
    if shutil.which(tool) is None:
        return False
    return synth != "freetts" or os.path.exists(FREETTS_JAR)


def voice_names(synth: str, held_out: bool) -> list[str]:
    """The voices of a synthesizer on one side of the split."""
    if synth == "espeak-ng":
        return list(voices.HELD_OUT_VARIANTS) if held_out else _espeak_ng_training()[0]
    if synth == "espeak":
        return [v for v in ESPEAK_VARIANTS if (v in ESPEAK_HELD_OUT) == held_out]
    if synth == "flite":
        return [v for v in FLITE_VOICES if (v in FLITE_HELD_OUT) == held_out]
    if synth == "freetts":
        return [v for v in FREETTS_VOICES if (v in FREETTS_HELD_OUT) == held_out]
    if synth == "festival":
        return list(FESTIVAL_VOICES) if held_out else []
    raise ValueError(synth)


_espeak_ng_variants: tuple[list[str], list[str]] | None = None


def _espeak_ng_training() -> tuple[list[str], list[str]]:
    global _espeak_ng_variants
    if _espeak_ng_variants is None:
        _espeak_ng_variants = voices.training_variants()
    return _espeak_ng_variants


def draw_spec(synth: str, rng: random.Random, held_out: bool) -> Spec:
    """A voice of the synthesizer with a random rate and pitch for one utterance."""
    if synth == "espeak-ng":
        odd = None if held_out else _espeak_ng_training()[1]
        v = voices.random_voice(rng, voice_names(synth, held_out), odd)
        return Spec(synth, f"{v.accent}+{v.variant}", v.rate / 170.0, 0.0,
                    (("s", v.rate), ("p", v.pitch), ("g", v.gap)))
    if synth == "espeak":
        pool = voice_names(synth, held_out)
        variant = rng.choice(pool)
        if variant.startswith("whisper") and rng.random() < 0.7:
            variant = rng.choice(pool)
        rate = int(rng.triangular(120, 235, 165))
        return Spec(synth, f"{rng.choice(ESPEAK_ACCENTS)}+{variant}", rate / 165.0, 0.0,
                    (("s", rate), ("p", rng.randint(15, 85)), ("g", rng.choice([0, 0, 0, 1, 2]))))
    if synth == "flite":
        voice = rng.choice(voice_names(synth, held_out))
        stretch = round(rng.uniform(0.75, 1.35), 2)
        lo, hi = FLITE_PITCH[voice]
        return Spec(synth, voice, 1.0 / stretch, 0.0,
                    (("stretch", stretch), ("f0", rng.randint(lo, hi))))
    if synth in ("freetts", "festival"):
        voice = rng.choice(voice_names(synth, held_out))
        return Spec(synth, voice, round(rng.uniform(0.8, 1.25), 2), round(rng.uniform(-3.0, 3.0), 1))
    raise ValueError(synth)


def render(items: list[tuple[str, Spec]]) -> list[np.ndarray]:
    """Speaks each (text, spec); float32 samples at 16 kHz, in the order given.
    Items of the batch-friendly synthesizers share one process."""
    out: list[np.ndarray | None] = [None] * len(items)
    groups: dict[tuple[str, str], list[int]] = {}
    for i, (_, spec) in enumerate(items):
        groups.setdefault((spec.synth, spec.voice if spec.synth == "freetts" else ""), []).append(i)
    for (synth, _), idx in groups.items():
        texts = [items[i][0] for i in idx]
        specs = [items[i][1] for i in idx]
        if synth == "festival":
            audio = _festival(texts, specs)
        elif synth == "freetts":
            audio = _freetts(texts, specs)
        else:
            audio = [_single(t, s) for t, s in zip(texts, specs)]
        for i, a in zip(idx, audio):
            out[i] = a
    return out  # type: ignore[return-value]


def _single(text: str, spec: Spec) -> np.ndarray:
    opts = dict(spec.native)
    if spec.synth in ("espeak-ng", "espeak"):
        cmd = [spec.synth, "-v", spec.voice, "-s", str(opts["s"]), "-p", str(opts["p"]), "-g", str(opts["g"]),
               "--stdout", text]
        return _wav_bytes(subprocess.run(cmd, check=True, capture_output=True).stdout, spec)
    if spec.synth == "flite":
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.wav")
            subprocess.run(["flite", "-voice", spec.voice, "--setf", f"duration_stretch={opts['stretch']}",
                            "--setf", f"int_f0_target_mean={opts['f0']}", "-t", text, "-o", path],
                           check=True, capture_output=True)
            return _wav_file(path)
    raise ValueError(spec.synth)


def _festival(texts: list[str], specs: list[Spec]) -> list[np.ndarray]:
    with tempfile.TemporaryDirectory() as tmp:
        lines = []
        paths = []
        for i, (text, spec) in enumerate(zip(texts, specs)):
            path = os.path.join(tmp, f"{i}.wav")
            paths.append(path)
            lines.append(f"(voice_{spec.voice})")
            lines.append(f'(utt.save.wave (SynthText "{_scheme_string(text)}") "{path}" \'riff)')
        script = os.path.join(tmp, "batch.scm")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["festival", "-b", script], check=True, capture_output=True)
        return [_perturb(_wav_file(p), s) for p, s in zip(paths, specs)]


def _freetts(texts: list[str], specs: list[Spec]) -> list[np.ndarray]:
    with tempfile.TemporaryDirectory() as tmp:
        lines = os.path.join(tmp, "lines.txt")
        with open(lines, "w") as f:
            f.write("\n".join(texts) + "\n")
        base = os.path.join(tmp, "out.wav")
        subprocess.run(["java", "-Xshare:auto", "-jar", FREETTS_JAR, "-voice", specs[0].voice,
                        "-dumpMultiAudio", base, "-lines", lines], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)
        paths = [os.path.join(tmp, f"out{i}.wav") for i in range(len(texts))]
        if len(texts) > 1 and (not all(os.path.exists(p) for p in paths)
                               or os.path.exists(os.path.join(tmp, f"out{len(texts)}.wav"))):
            # A line came out as more than one utterance: speak them one by one.
            return [_freetts([t], [s])[0] for t, s in zip(texts, specs)]
        return [_perturb(_wav_file(p), s) for p, s in zip(paths, specs)]


def _scheme_string(text: str) -> str:
    return text.replace("\\", " ").replace('"', " ")


def _wav_bytes(data: bytes, spec: Spec) -> np.ndarray:
    """A RIFF file whose size fields may be wrong (espeak writes to a pipe)."""
    if len(data) < 44 or data[:4] != b"RIFF":
        raise RuntimeError(f"{spec.name()} gave no WAV")
    rate = int.from_bytes(data[24:28], "little")
    pos = data.find(b"data", 12)
    if pos < 0:
        raise RuntimeError(f"{spec.name()} gave a WAV without data")
    pcm = np.frombuffer(data[pos + 8:len(data) - (len(data) - pos - 8) % 2], dtype="<i2")
    return resample(pcm.astype(np.float32) / 32768.0, rate)


def _wav_file(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width != 2:
        raise RuntimeError(f"{path}: {8 * width}-bit samples")
    pcm = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    if channels > 1:
        pcm = pcm.reshape(-1, channels).mean(axis=1)
    return resample(pcm, rate)


def resample(x: np.ndarray, src: int, dst: int = SAMPLE_RATE) -> np.ndarray:
    if src == dst:
        return x.astype(np.float32)
    import torch
    import torchaudio.functional as AF
    torch.set_num_threads(1)
    return AF.resample(torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32)), src, dst,
                       lowpass_filter_width=16).numpy()


def _perturb(x: np.ndarray, spec: Spec) -> np.ndarray:
    """Tempo and pitch shift with sox, for synthesizers without their own."""
    if abs(spec.rate - 1.0) < 1e-3 and abs(spec.pitch) < 1e-3:
        return x
    pcm = np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2").tobytes()
    fmt = ["-t", "raw", "-r", str(SAMPLE_RATE), "-e", "signed", "-b", "16", "-c", "1"]
    out = subprocess.run(["sox", "-D", *fmt, "-", *fmt, "-", "pitch", f"{100 * spec.pitch:.0f}",
                          "tempo", "-s", f"{spec.rate:.3f}", "rate", str(SAMPLE_RATE)],
                         input=pcm, check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0


