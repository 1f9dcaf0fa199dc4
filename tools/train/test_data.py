"""Checks the batching of training utterances, pairs joined by a pause included.

    /usr/bin/python3 -m unittest discover -s tools/train -p 'test_*.py'
"""

import json
import os
import random
import tempfile
import unittest

import numpy as np

import data


class Pieces:
    """A stand-in tokenizer: one token per word."""

    def encode(self, text):
        return [len(w) for w in text.split()]


class BatchesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        rng = np.random.default_rng(1)
        meta, pieces, pos = [], [], 0
        for i, seconds in enumerate([0.5, 1.0, 2.0, 3.0, 4.5, 6.0] * 5):
            n = int(seconds * data.SAMPLE_RATE)
            pieces.append(rng.integers(1, 1000, n).astype(np.int16))
            meta.append({"text": " ".join(["w" * (1 + i % 4)] * (1 + i % 3)), "start": pos, "length": n})
            pos += n
        base = os.path.join(self.dir.name, "00000")
        np.save(base + ".npy", np.concatenate(pieces))
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        self.shards = data.ShardSet(self.dir.name, Pieces())

    def tearDown(self):
        self.dir.cleanup()

    def items(self, max_seconds, pause_share, batches=30):
        stream = data.batches(self.shards.utterances, random.Random(3), max_seconds, 12.0, 8, pause_share)
        return [next(stream) for _ in range(batches)]

    def test_joined_pairs_fit_the_limit_and_carry_both_texts_and_the_pause(self):
        batches = self.items(7.0, 0.5)
        joined = [it for b in batches for it in b if isinstance(it, data.Joined)]
        self.assertGreater(len(joined), 10)
        for it in joined:
            self.assertLessEqual(it.seconds, 7.0)
            self.assertEqual(it.tokens, it.first.tokens + it.second.tokens)
            wave = self.shards.samples(it)
            self.assertEqual(len(wave), it.length)
            a = it.first.length
            np.testing.assert_array_equal(wave[:a], self.shards.samples(it.first))
            self.assertFalse(np.any(wave[a:a + it.gap]))
            self.assertTrue(0.3 * data.SAMPLE_RATE <= it.gap <= 1.2 * data.SAMPLE_RATE)
            np.testing.assert_array_equal(wave[a + it.gap:], self.shards.samples(it.second))
        for b in batches:
            self.assertLessEqual(max(it.seconds for it in b) * len(b), 12.0 + 1e-9)

    def test_no_pairs_without_a_share(self):
        for b in self.items(7.0, 0.0):
            self.assertFalse(any(isinstance(it, data.Joined) for it in b))


if __name__ == "__main__":
    unittest.main()
