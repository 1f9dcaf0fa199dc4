"""Checks the learning-rate schedule, its final decay included.

    /usr/bin/python3 -m unittest discover -s tools/train -p 'test_*.py'
"""

import unittest

import train


class LearningRateTest(unittest.TestCase):
    def test_final_decay_starts_where_the_schedule_was_and_ends_at_the_floor(self):
        plain = dict(train.SCHEDULE)
        decayed = {**plain, "anneal_from": 5000, "anneal_steps": 1000}
        for step in (0, 399, 400, 4999):
            self.assertEqual(train.lr_at(step, decayed), train.lr_at(step, plain))
        self.assertAlmostEqual(train.lr_at(5000, decayed), train.lr_at(5000, plain))
        rates = [train.lr_at(s, decayed) for s in range(5000, 6001, 100)]
        self.assertTrue(all(a > b for a, b in zip(rates, rates[1:])))
        for step in (6000, 9000):
            self.assertAlmostEqual(train.lr_at(step, decayed), plain["min_lr"])


if __name__ == "__main__":
    unittest.main()
