"""Waveform augmentation that imitates microphones and rooms, and non-speech
audio (silence, noise, sound effects, music) for items whose text is empty.

Everything here draws from the numpy generator it is given, so an item's
audio is determined by the generator's state. Samples are float32 at 16 kHz.
"""

from __future__ import annotations

import glob
import math
import os
import subprocess

import numpy as np
import torch
import torchaudio.functional as AF

SAMPLE_RATE = 16000
# Highest partial a synthesized tone gets (well inside the 8 kHz Nyquist limit).
BAND_LIMIT_HZ = 7500.0
SOUND_DIRS = ["/usr/share/sounds"]
# Sound files that are speech ("front left"), not sound effects.
SPOKEN_SOUNDS = ("audio-channel-",)


def _fft_filter(x: np.ndarray, gain_of_hz) -> np.ndarray:
    """Applies a zero-phase filter given as a function of frequency (Hz) -> gain."""
    n = len(x)
    size = 1 << int(math.ceil(math.log2(max(n, 2))))
    spec = np.fft.rfft(x, size)
    f = np.fft.rfftfreq(size, 1.0 / SAMPLE_RATE)
    return np.fft.irfft(spec * gain_of_hz(f), size)[:n].astype(np.float32)


def _rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)))) if len(x) else 0.0


class SoundBank:
    """Non-speech sound files that Debian packages ship (sound themes), decoded
    once to 16 kHz mono."""

    def __init__(self, dirs: list[str] | None = None, limit: int = 400):
        self.sounds: list[np.ndarray] = []
        paths = []
        for d in dirs or SOUND_DIRS:
            for ext in ("oga", "ogg", "wav", "flac"):
                paths += glob.glob(os.path.join(d, "**", "*." + ext), recursive=True)
        for path in sorted(set(paths))[:limit]:
            if os.path.basename(path).startswith(SPOKEN_SOUNDS):
                continue
            x = decode(path)
            if x is not None and len(x) > SAMPLE_RATE // 20 and _rms(x) > 1e-4:
                self.sounds.append(x)

    def __len__(self) -> int:
        return len(self.sounds)

    def pick(self, rng: np.random.Generator) -> np.ndarray:
        return self.sounds[int(rng.integers(len(self.sounds)))]


def decode(path: str) -> np.ndarray | None:
    """16 kHz mono float32 samples of a sound file (via sox), or None if it cannot be read."""
    try:
        out = subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1",
                              "-r", str(SAMPLE_RATE), "-"], capture_output=True, check=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0


# ---------------------------------------------------------------- noise sources

def coloured_noise(rng: np.random.Generator, n: int) -> np.ndarray:
    """White, pink, brown, blue-ish or band-limited (fan, traffic) noise of unit RMS."""
    white = rng.standard_normal(n).astype(np.float32)
    kind = int(rng.integers(0, 5))
    if kind == 0:
        y = white
    elif kind in (1, 2):
        y = _fft_filter(white, lambda f: 1.0 / np.maximum(f, 20.0) ** (0.5 * kind))
    elif kind == 3:
        centre, width = rng.uniform(100, 3000), rng.uniform(0.3, 1.5)
        y = _fft_filter(white, lambda f: np.exp(-0.5 * (np.log(np.maximum(f, 1.0) / centre) / width) ** 2))
    else:
        y = _fft_filter(white, lambda f: np.minimum(1.0, np.maximum(f, 1.0) / 2000.0))
    return (y / (_rms(y) + 1e-9)).astype(np.float32)


def hum(rng: np.random.Generator, n: int) -> np.ndarray:
    """Mains hum with harmonics, or a whine (electronics), unit RMS."""
    t = np.arange(n) / SAMPLE_RATE
    base = rng.choice([50.0, 60.0]) if rng.random() < 0.7 else rng.uniform(200, 4000)
    y = sum(rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * base * k * t + rng.uniform(0, 6.3))
            for k in range(1, int(rng.integers(2, 8))))
    return (y / (_rms(y) + 1e-9)).astype(np.float32)


def _partial_amplitude(wave: str, k: int) -> float:
    """Amplitude of the k-th partial (k ≥ 2) of a band-limited waveform."""
    if wave == "sawtooth":
        return 1.0 / k
    if k % 2 == 0:
        return 0.0
    return 1.0 / k if wave == "square" else (-1) ** ((k - 1) // 2) / (k * k)


def gliding_tone(rng: np.random.Generator, n: int) -> np.ndarray:
    """A tone whose pitch glides between two notes, with vibrato and tremolo
    and a sine, triangle-, square- or sawtooth-like spectrum; unit RMS. Synthesisers
    and electronic music make these, and a model that has only heard steady
    notes takes a glide for a voice."""
    t = np.arange(n) / SAMPLE_RATE
    f_from, f_to = rng.uniform(80, 1200, size=2)
    # Exponential glide (equal steps in pitch), sometimes back and forth.
    if rng.random() < 0.3:
        shape = 0.5 - 0.5 * np.cos(2 * np.pi * t * rng.uniform(0.2, 1.5))
    else:
        shape = t / max(float(t[-1]), 1e-9) if n else t
    f = f_from * (f_to / f_from) ** shape
    f = f * (1 + rng.uniform(0.0, 0.03) * np.sin(2 * np.pi * rng.uniform(4, 7) * t))
    phase = 2 * np.pi * np.cumsum(f) / SAMPLE_RATE
    wave = rng.choice(["sine", "triangle", "square", "sawtooth"])
    # The fundamental always sounds (the glide stays below the band limit), so
    # a draw is never silent; partials stop where the highest pitch would pass it.
    y = np.sin(phase)
    partials = 1 if wave == "sine" else int(min(23, BAND_LIMIT_HZ // float(np.max(f))))
    for k in range(2, partials + 1):
        y += _partial_amplitude(wave, k) * np.sin(k * phase)
    tremolo = 1 - rng.uniform(0.0, 0.9) * 0.5 * (1 + np.sin(2 * np.pi * rng.uniform(2, 8) * t))
    y = (y * tremolo).astype(np.float32)
    return (y / (_rms(y) + 1e-9)).astype(np.float32)


def music(rng: np.random.Generator, n: int) -> np.ndarray:
    """Synthesised music: chords or a melody of harmonic tones with envelopes,
    sometimes with a beat of noise bursts, or a gliding tone; unit RMS."""
    if rng.random() < 0.3:
        return gliding_tone(rng, n)
    out = np.zeros(n, np.float32)
    tempo = rng.uniform(70, 160)
    beat = int(SAMPLE_RATE * 60.0 / tempo)
    root = rng.uniform(110, 330)
    scale = [0, 2, 4, 5, 7, 9, 11, 12]
    pos = 0
    chords = rng.random() < 0.5
    decay = rng.uniform(2.0, 8.0)
    harmonics = int(rng.integers(1, 7))
    while pos < n:
        length = beat * int(rng.choice([1, 1, 2, 4]))
        notes = [0, 4, 7] if chords else [int(rng.choice(scale))]
        shift = int(rng.choice(scale)) - 12 * int(rng.integers(0, 2))
        seg = min(length, n - pos)
        t = np.arange(seg) / SAMPLE_RATE
        env = np.exp(-decay * t) * np.minimum(1.0, t * 200)
        for note in notes:
            f0 = root * 2 ** ((note + shift) / 12.0)
            tone = sum(np.sin(2 * np.pi * f0 * k * t) / k ** rng.uniform(1.0, 2.0)
                       for k in range(1, harmonics + 1) if f0 * k < BAND_LIMIT_HZ)
            out[pos:pos + seg] += (env * tone).astype(np.float32)
        pos += length
    if rng.random() < 0.5:
        for start in range(0, n, beat):
            burst = min(int(0.05 * SAMPLE_RATE), n - start)
            out[start:start + burst] += (rng.standard_normal(burst) * np.exp(-np.arange(burst) / 200.0)
                                         * rng.uniform(0.3, 1.5)).astype(np.float32)
    return (out / (_rms(out) + 1e-9)).astype(np.float32)


def sound_effects(rng: np.random.Generator, n: int, bank: SoundBank | None) -> np.ndarray:
    """Sound effects from the bank placed at random, unit RMS (noise without a bank)."""
    if not bank:
        return coloured_noise(rng, n)
    out = np.zeros(n, np.float32)
    for _ in range(int(rng.integers(1, 5))):
        s = bank.pick(rng)[:n]
        start = int(rng.integers(0, max(1, n - len(s))))
        out[start:start + len(s)] += s * np.float32(rng.uniform(0.3, 1.0))
    return (out / (_rms(out) + 1e-9)).astype(np.float32)


def background(rng: np.random.Generator, n: int, bank: SoundBank | None) -> np.ndarray:
    """One background of unit RMS: noise, hum, music or sound effects."""
    kind = rng.choice(["noise", "noise", "hum", "music", "effects"])
    if kind == "noise":
        return coloured_noise(rng, n)
    if kind == "hum":
        return hum(rng, n)
    if kind == "music":
        return music(rng, n)
    return sound_effects(rng, n, bank)


def non_speech(rng: np.random.Generator, bank: SoundBank | None, seconds: float) -> np.ndarray:
    """Audio with nothing to type: digital or near silence, noise, hum, music,
    sound effects, or a mix, at a random level."""
    n = int(round(seconds * SAMPLE_RATE))
    kind = rng.choice(["silence", "quiet", "noise", "hum", "music", "effects", "mix"])
    if kind == "silence":
        return np.zeros(n, np.float32)
    if kind == "quiet":
        x = coloured_noise(rng, n) * np.float32(10 ** (rng.uniform(-80, -50) / 20))
    elif kind == "mix":
        x = background(rng, n, bank) + background(rng, n, bank) * np.float32(rng.uniform(0.2, 1.0))
        x = x / (_rms(x) + 1e-9)
    else:
        x = {"noise": coloured_noise, "hum": hum, "music": music}.get(kind, None)
        x = x(rng, n) if x else sound_effects(rng, n, bank)
    if kind != "quiet":
        x = x * np.float32(10 ** (rng.uniform(-45, -12) / 20))
    return np.clip(x, -1.0, 1.0).astype(np.float32)


# ---------------------------------------------------------------- microphones and rooms

def room_impulse(rng: np.random.Generator) -> np.ndarray:
    """A synthetic room: direct path, a few early reflections and a diffuse
    tail that decays faster at high frequencies."""
    rt60 = rng.uniform(0.15, 0.9)
    n = int(rt60 * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    tail = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    # Air and walls absorb high frequencies: a gentle low-pass on the tail.
    tail = _fft_filter(tail.astype(np.float32), lambda f: 1.0 / np.sqrt(1.0 + (f / rng.uniform(2000, 7000)) ** 2))
    ir = tail * rng.uniform(0.05, 0.4)
    ir[0] += 1.0
    for _ in range(int(rng.integers(2, 8))):
        k = int(rng.uniform(0.002, 0.04) * SAMPLE_RATE)
        if k < n:
            ir[k] += rng.uniform(-0.6, 0.6)
    return (ir / np.sqrt(np.sum(ir ** 2))).astype(np.float32)


def convolve(x: np.ndarray, ir: np.ndarray) -> np.ndarray:
    size = 1 << int(math.ceil(math.log2(len(x) + len(ir))))
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(ir, size), size)[:len(x)]
    return y.astype(np.float32)


def colour(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """A microphone or channel: telephone band, laptop microphone (thin, with a
    resonance), cheap headset, or a random spectral tilt."""
    kind = rng.choice(["phone", "laptop", "headset", "tilt"])
    if kind == "phone":
        lo, hi = rng.uniform(200, 400), rng.uniform(3000, 3800)
        y = _fft_filter(x, lambda f: ((f > lo) & (f < hi)).astype(np.float64)
                        / np.sqrt(1 + (lo / np.maximum(f, 1.0)) ** 4))
    elif kind == "laptop":
        hp, peak, width, lp = rng.uniform(150, 500), rng.uniform(1500, 5000), rng.uniform(0.2, 0.6), rng.uniform(5000, 7500)
        y = _fft_filter(x, lambda f: 1.0 / np.sqrt(1 + (hp / np.maximum(f, 1.0)) ** 4)
                        / np.sqrt(1 + (f / lp) ** 8)
                        * (1.0 + rng.uniform(0.5, 3.0) * np.exp(-0.5 * (np.log(np.maximum(f, 1.0) / peak) / width) ** 2)))
    elif kind == "headset":
        lp = rng.uniform(4000, 7000)
        y = _fft_filter(x, lambda f: 1.0 / np.sqrt(1 + (f / lp) ** 6) / np.sqrt(1 + (100 / np.maximum(f, 1.0)) ** 2))
    else:
        slope = rng.uniform(-6, 6)   # dB per octave around 1 kHz
        y = _fft_filter(x, lambda f: (np.maximum(f, 50.0) / 1000.0) ** (slope / 6.02))
    return y * np.float32(_rms(x) / (_rms(y) + 1e-9))


def speed(x: np.ndarray, factor: float) -> np.ndarray:
    """Plays the audio `factor` times faster (pitch and formants move with it)."""
    src = int(round(SAMPLE_RATE * factor / 100.0))
    dst = SAMPLE_RATE // 100
    if src == dst:
        return x
    return AF.resample(torch.from_numpy(np.ascontiguousarray(x)), src, dst, lowpass_filter_width=8).numpy()


class Augmenter:
    """Turns clean synthetic speech into what a microphone in a room might
    record. `strength` (0..1) scales how often and how strongly each effect
    applies; 0 leaves the audio as it is."""

    def __init__(self, rng: np.random.Generator, bank: SoundBank | None = None):
        self.rng = rng
        self.bank = bank

    def __call__(self, x: np.ndarray, strength: float) -> np.ndarray:
        r = self.rng
        if strength <= 0:
            return x
        p = lambda share: r.random() < share * strength  # noqa: E731
        if p(0.5):
            x = speed(x, float(r.uniform(0.85, 1.15)))
        lead = int(r.uniform(0, 0.6) * SAMPLE_RATE * strength)
        tail = int(r.uniform(0, 0.6) * SAMPLE_RATE * strength)
        x = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(tail, np.float32)])
        level = _rms(x) + 1e-6
        if p(0.35):
            x = convolve(x, room_impulse(r))
        if p(0.4):
            x = colour(r, x)
        if p(0.1):
            x = self.dropouts(x)
        if p(0.75):
            noise = background(r, len(x), self.bank) if r.random() < 0.4 else coloured_noise(r, len(x))
            snr_db = r.uniform(0, 35)
            x = x + noise * np.float32(level / 10 ** (snr_db / 20))
        # Gain: quiet to hot, sometimes into clipping.
        peak = float(np.max(np.abs(x))) + 1e-9
        target = 10 ** (r.uniform(-30, 0) / 20) if not p(0.08) else r.uniform(1.2, 3.0)
        x = x * np.float32(target / peak)
        if p(0.3):
            x = x + np.float32(10 ** (r.uniform(-90, -60) / 20)) * r.standard_normal(len(x)).astype(np.float32)
        return np.clip(x, -1.0, 1.0).astype(np.float32)

    def dropouts(self, x: np.ndarray) -> np.ndarray:
        r = self.rng
        x = x.copy()
        for _ in range(int(r.integers(1, 4))):
            w = int(r.uniform(0.01, 0.08) * SAMPLE_RATE)
            start = int(r.integers(0, max(1, len(x) - w)))
            x[start:start + w] = 0.0
        return x
