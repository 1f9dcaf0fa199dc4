"""Checks the transducer loss against an explicit sum over every alignment.

    /usr/bin/python3 -m unittest discover -s tools/train -p 'test_*.py'
"""

import math
import unittest

import torch

from tdt_loss import tdt_log_likelihood, tdt_loss


def brute_force(token_logp, duration_logp, y, T, durations, blank):
    """Sum over all paths from (0, 0) to (T, len(y)), by recursion."""
    U = len(y)

    def walk(t, u):
        if t == T:
            return 0.0 if u == U else -math.inf
        total = []
        for k, d in enumerate(durations):
            # blank
            if d >= 1 and (t + d < T or (t + d == T and u == U)):
                rest = walk(t + d, u)
                if rest > -math.inf:
                    total.append(token_logp[t][u][blank] + duration_logp[t][u][k] + rest)
            # token
            if u < U and t + d < T:
                rest = walk(t + d, u + 1)
                if rest > -math.inf:
                    total.append(token_logp[t][u][y[u]] + duration_logp[t][u][k] + rest)
        if not total:
            return -math.inf
        m = max(total)
        return m + math.log(sum(math.exp(v - m) for v in total))

    return walk(0, 0)


class TdtLossTest(unittest.TestCase):
    def random_case(self, B, T, U, K, durations, seed):
        g = torch.Generator().manual_seed(seed)
        tok = torch.randn(B, T, U + 1, K, generator=g, dtype=torch.float64).log_softmax(-1)
        dur = torch.randn(B, T, U + 1, len(durations), generator=g, dtype=torch.float64).log_softmax(-1)
        targets = torch.randint(0, K - 1, (B, U), generator=g)
        return tok, dur, targets

    def test_matches_sum_over_alignments(self):
        # (frames per sequence, tokens per sequence, durations): a batch with
        # padding, sequences with more tokens than frames, and an empty target.
        cases = [
            ([4, 3], [2, 1], [0, 1, 2]),
            ([5, 2], [3, 3], [0, 1, 2, 3, 4]),
            ([3, 6], [0, 2], [0, 1, 2, 3, 4]),
            ([1, 2], [2, 0], [0, 1]),
            ([6, 4], [4, 2], [0, 2, 3]),
        ]
        K, blank = 5, 4
        for i, (frames, lengths, durations) in enumerate(cases):
            with self.subTest(frames=frames, lengths=lengths, durations=durations):
                tok, dur, targets = self.random_case(2, max(frames), max(lengths), K, durations, i)
                got = tdt_log_likelihood(tok, dur, targets, torch.tensor(frames),
                                         torch.tensor(lengths), durations, blank)
                for b in range(2):
                    want = brute_force(tok[b].tolist(), dur[b].tolist(),
                                       targets[b, :lengths[b]].tolist(), frames[b], durations, blank)
                    if want == -math.inf:
                        self.assertLess(got[b].item(), -1e20)
                    else:
                        self.assertAlmostEqual(got[b].item(), want, places=9)

    def test_gradient_is_finite_and_pushes_towards_targets(self):
        torch.manual_seed(0)
        B, T, U, K = 2, 8, 3, 6
        tok = torch.zeros(B, T, U + 1, K, requires_grad=True)
        dur = torch.zeros(B, T, U + 1, 5, requires_grad=True)
        targets = torch.tensor([[1, 2, 3], [2, 2, 0]])
        loss = tdt_loss(tok, dur, targets, torch.tensor([8, 5]), torch.tensor([3, 2]),
                        [0, 1, 2, 3, 4], blank=K - 1)
        loss.backward()
        self.assertTrue(torch.isfinite(tok.grad).all() and torch.isfinite(dur.grad).all())
        # At the start the first target token must gain probability mass.
        self.assertLess(tok.grad[0, 0, 0, 1].item(), 0.0)
        # A token never in any target only loses mass.
        self.assertGreaterEqual(tok.grad[:, :, :, 4].min().item(), 0.0)

    def test_rejects_durations_without_zero(self):
        tok, dur, targets = self.random_case(1, 3, 1, 4, [1, 2], 0)
        with self.assertRaises(ValueError):
            tdt_log_likelihood(tok, dur, targets, torch.tensor([3]), torch.tensor([1]), [1, 2], 3)


if __name__ == "__main__":
    unittest.main()
