"""Checks that ranks training together average their gradients: after one
optimizer step on different data, every rank holds the weights a single
process gets from the mean of their gradients.

    /usr/bin/python3 -m unittest discover -s tools/train -p 'test_*.py'
"""

import socket
import unittest

import torch
import torch.multiprocessing as tmp

import train


def _model() -> torch.nn.Module:
    torch.manual_seed(0)
    # The second layer gets no gradient at all: ranks must still agree on it.
    return torch.nn.ModuleDict({"used": torch.nn.Linear(3, 2), "unused": torch.nn.Linear(2, 2)})


def _data(rank: int) -> torch.Tensor:
    return torch.arange(6, dtype=torch.float32).view(2, 3) * (rank + 1)


def _rank(rank: int, world: int, port: int, out) -> None:
    ranks = train.Ranks(rank, world, port)
    model = _model()
    params = list(model.parameters())
    model["used"](_data(rank)).square().sum().backward()
    ranks.average_gradients(params)
    torch.optim.SGD(params, lr=0.1).step()
    out.put((rank, [p.detach().clone() for p in params]))
    ranks.close()


class RanksTest(unittest.TestCase):
    def test_one_step_on_averaged_gradients_gives_every_rank_the_same_weights(self):
        world = 3
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        ctx = tmp.get_context("spawn")
        out = ctx.Queue()
        procs = [ctx.Process(target=_rank, args=(r, world, port, out)) for r in range(world)]
        for p in procs:
            p.start()
        results = dict(out.get(timeout=120) for _ in procs)
        for p in procs:
            p.join()
            self.assertEqual(p.exitcode, 0)

        model = _model()
        params = list(model.parameters())
        loss = sum(model["used"](_data(r)).square().sum() for r in range(world)) / world
        loss.backward()
        torch.optim.SGD(params, lr=0.1).step()
        for r in range(world):
            for got, want in zip(results[r], params):
                torch.testing.assert_close(got, want.detach())

    def test_one_process_is_left_alone(self):
        ranks = train.Ranks(0, 1, 0)
        model = _model()
        params = list(model.parameters())
        model["used"](_data(0)).sum().backward()
        before = [None if p.grad is None else p.grad.clone() for p in params]
        ranks.average_gradients(params)
        for b, p in zip(before, params):
            self.assertTrue((b is None and p.grad is None) or torch.equal(b, p.grad))
        self.assertEqual(ranks.sum([1.0, 2.0]), [1.0, 2.0])


if __name__ == "__main__":
    unittest.main()
