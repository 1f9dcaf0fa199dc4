"""Checks the waveform augmentation and the non-speech items: audio stays
finite and in range, an item is determined by its seed, and non-speech items
carry no text into batches.

    /usr/bin/python3 -m unittest discover -s tools/train
"""

import random
import unittest

import numpy as np

import augment
import data


def tone(seconds: float) -> np.ndarray:
    t = np.arange(int(seconds * augment.SAMPLE_RATE)) / augment.SAMPLE_RATE
    return (0.3 * np.sin(2 * np.pi * 220 * t) * (1 + np.sin(2 * np.pi * 3 * t))).astype(np.float32)


class AugmenterTest(unittest.TestCase):
    def test_output_is_finite_in_range_and_repeatable(self):
        x = tone(1.5)
        outs = []
        for seed in (5, 5):
            aug = augment.Augmenter(np.random.default_rng(seed))
            outs.append([aug(x, 1.0) for _ in range(40)])
        for a, b in zip(*outs):
            np.testing.assert_array_equal(a, b)
            self.assertTrue(np.all(np.isfinite(a)))
            self.assertLessEqual(float(np.max(np.abs(a))), 1.0)
            self.assertEqual(a.dtype, np.float32)
            # Speed changes and added silence stay within bounds.
            self.assertGreater(len(a), 0.8 * len(x))
            self.assertLess(len(a), len(x) / 0.85 + 1.2 * augment.SAMPLE_RATE + 2)

    def test_strength_zero_leaves_audio_alone(self):
        x = tone(0.5)
        np.testing.assert_array_equal(augment.Augmenter(np.random.default_rng(1))(x, 0.0), x)

    def test_room_and_microphone_keep_the_level(self):
        rng = np.random.default_rng(3)
        x = tone(1.0)
        level = np.sqrt(np.mean(x ** 2))
        for _ in range(20):
            y = augment.colour(rng, x)
            self.assertAlmostEqual(float(np.sqrt(np.mean(y ** 2))), float(level), delta=0.01 * level + 1e-6)
            ir = augment.room_impulse(rng)
            self.assertAlmostEqual(float(np.sum(ir ** 2)), 1.0, places=4)


class NonSpeechTest(unittest.TestCase):
    def test_music_and_gliding_tones_always_sound(self):
        # A draw with no partial under the band limit would be silence
        # labelled as music; a glide must move in pitch.
        n = augment.SAMPLE_RATE
        for seed in range(200):
            for make in (augment.music, augment.gliding_tone):
                x = make(np.random.default_rng(seed), n)
                self.assertEqual(len(x), n)
                self.assertTrue(np.all(np.isfinite(x)))
                self.assertAlmostEqual(float(np.sqrt(np.mean(x ** 2))), 1.0, places=3)
        rng = np.random.default_rng(4)
        spectra = []
        for _ in range(10):
            x = augment.gliding_tone(rng, n)
            halves = [np.argmax(np.abs(np.fft.rfft(h))) for h in (x[: n // 2], x[n // 2:])]
            spectra.append(halves[0] != halves[1])
        self.assertGreater(sum(spectra), 5)

    def test_every_kind_is_finite_quiet_enough_and_repeatable(self):
        for seed in range(60):
            a = augment.non_speech(np.random.default_rng(seed), None, 1.0)
            b = augment.non_speech(np.random.default_rng(seed), None, 1.0)
            np.testing.assert_array_equal(a, b)
            self.assertEqual(len(a), augment.SAMPLE_RATE)
            self.assertTrue(np.all(np.isfinite(a)))
            self.assertLessEqual(float(np.max(np.abs(a))), 1.0)

    def test_batches_carry_non_speech_items_with_empty_text(self):
        class Utt:
            def __init__(self, i):
                self.length, self.tokens, self.text = (1 + i % 4) * augment.SAMPLE_RATE, [1, 2], "a b"

            @property
            def seconds(self):
                return self.length / augment.SAMPLE_RATE

        utts = [Utt(i) for i in range(50)]
        stream = data.batches(utts, random.Random(2), 6.0, 24.0, 8, silent_share=0.2)
        items = [it for _ in range(40) for it in next(stream)]
        quiet = [it for it in items if isinstance(it, data.NonSpeech)]
        self.assertTrue(0.1 < len(quiet) / len(items) < 0.3)
        shards = data.ShardSet.__new__(data.ShardSet)
        for it in quiet:
            self.assertEqual(it.tokens, [])
            self.assertLessEqual(it.seconds, 6.0)
            self.assertEqual(len(shards.samples(it)), it.length)
        no_quiet = data.batches(utts, random.Random(2), 6.0, 24.0, 8)
        self.assertFalse(any(isinstance(it, data.NonSpeech) for _ in range(20) for it in next(no_quiet)))


if __name__ == "__main__":
    unittest.main()
