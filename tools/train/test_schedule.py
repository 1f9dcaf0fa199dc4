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

    def test_second_warm_up_ramps_from_its_step_and_then_follows_the_schedule(self):
        plain = dict(train.SCHEDULE)
        again = {**plain, "rewarm_from": 5000, "rewarm_steps": 100}
        self.assertEqual(train.lr_at(4999, again), train.lr_at(4999, plain))
        self.assertAlmostEqual(train.lr_at(5000, again), train.lr_at(5000, plain) / 100)
        self.assertAlmostEqual(train.lr_at(5049, again), train.lr_at(5049, plain) / 2)
        for step in (5099, 7000):
            self.assertAlmostEqual(train.lr_at(step, again), train.lr_at(step, plain))


if __name__ == "__main__":
    unittest.main()
