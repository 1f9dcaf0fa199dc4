"""Checks the data generator: an utterance is determined by (seed, index),
held-out voices and sentences never reach training, and the everyday
dictation spells numbers as the model should type them.

    /usr/bin/python3 -m unittest discover -s tools/train
"""

import os
import random
import re
import tempfile
import unittest

import numpy as np

import corpus
import dictation
import make_testset
import synth
import synthesizers

HERE = os.path.dirname(os.path.abspath(__file__))


class PlanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.train = synth.Plan(1, held_out=False)
        cls.held = synth.Plan(2, held_out=True)

    def test_items_and_shards_are_determined_by_seed_and_index(self):
        again = synth.Plan(1, held_out=False)
        for i in (0, 17, 12345):
            self.assertEqual(self.train.item(i), again.item(i))
        self.assertNotEqual([self.train.item(i) for i in range(5)],
                            [synth.Plan(7, held_out=False).item(i) for i in range(5)])
        # Two runs of the same shard write the same samples and texts.
        synth._plan = self.train
        outs = []
        for _ in range(2):
            d = tempfile.mkdtemp()
            base = synth._make_shard((d, 0, 40, 6))
            with open(base + ".json") as f:
                outs.append((np.load(base + ".npy"), f.read()))
        np.testing.assert_array_equal(outs[0][0], outs[1][0])
        self.assertEqual(outs[0][1], outs[1][1])

    def test_training_never_meets_held_out_voices_synthesizers_or_sentences(self):
        blocked = corpus.testset_keys()
        synths = set()
        for i in range(3000):
            kind, text, spec = self.train.item(i)
            synths.add(spec.synth)
            self.assertNotIn(spec.synth, synthesizers.HELD_OUT_SYNTHESIZERS)
            self.assertNotIn(voice_of(spec), synthesizers.voice_names(spec.synth, held_out=True), spec.name())
            if kind != "words":
                self.assertFalse(corpus.is_held_out(text), text)
            self.assertNotIn(corpus.words_key(text), blocked, text)
        self.assertGreaterEqual(len(synths), 3)
        for i in range(300):
            _, text, spec = self.held.item(i)
            self.assertIn(voice_of(spec), synthesizers.voice_names(spec.synth, held_out=True), spec.name())
            self.assertTrue(corpus.is_held_out(text), text)

    def test_the_test_set_is_held_out_and_groups_carry_texts_or_silence(self):
        rows = make_testset.read_rows(os.path.join(HERE, "..", "..", "models", "testset", "texts.tsv"))
        self.assertTrue(rows)
        for name, group, text in rows:
            self.assertTrue(os.path.exists(os.path.join(HERE, "..", "..", "models", "testset", name)), name)
            if group in make_testset.NON_SPEECH:
                self.assertEqual(text, "", name)
            else:
                self.assertTrue(text, name)
                self.assertTrue(corpus.is_held_out(text), name)


def voice_of(spec: synthesizers.Spec) -> str:
    """The held-out unit of a spec: espeak variants are held out in every accent."""
    return spec.voice.split("+", 1)[1] if spec.synth in ("espeak-ng", "espeak") else spec.voice


class DictationTest(unittest.TestCase):
    def test_numbers_in_words(self):
        for n, words in [(0, "zero"), (7, "seven"), (13, "thirteen"), (40, "forty"), (42, "forty two"),
                         (100, "one hundred"), (305, "three hundred five"),
                         (2024, "two thousand twenty four"), (999999, "nine hundred ninety nine thousand "
                                                                   "nine hundred ninety nine")]:
            self.assertEqual(dictation.number_words(n), words)
        for n, words in [(1, "first"), (2, "second"), (12, "twelfth"), (20, "twentieth"), (23, "twenty third"),
                         (31, "thirty first")]:
            self.assertEqual(dictation.ordinal_words(n), words)

    def test_sentences_follow_the_text_conventions(self):
        d = corpus.Dictionary()
        filler = dictation.Filler(d.lower_words)
        rng = random.Random(4)
        for _ in range(2000):
            s = filler.sentence(rng)
            self.assertRegex(s, r"^[A-Z][A-Za-z' ,]*[.?]$", s)
            self.assertFalse(re.search(r"\d", s), s)


if __name__ == "__main__":
    unittest.main()
