"""Checks the starting points of training: an exported 8-bit set reads back as
the float model it came from, a deepened encoder computes what the shallower
one did, and a snapshot keeps weights, step and recipe.

    /usr/bin/python3 -m unittest discover -s tools/train
"""

import os
import tempfile
import unittest

import torch

import snapshot
import warm_start
from model_set import ModelSet
from tessarine_model import export_model_set

SMALL = {"n_mels": 16, "subsampling_channels": 8, "d_model": 16, "num_layers": 3, "num_heads": 2,
         "ffn_dim": 24, "conv_kernel": 3, "joint_activation": "relu"}


def trained_like(seed: int = 0) -> ModelSet:
    """A small model whose norms and batch norms are not at their defaults, as after training."""
    torch.manual_seed(seed)
    m = ModelSet(12, SMALL)
    with torch.no_grad():
        for name, p in m.named_parameters():
            if "norm" in name:
                p.add_(0.3 * torch.randn_like(p))
        for layer in m.encoder.layers:
            layer.conv.batch_norm.running_mean.normal_(0, 0.2)
            layer.conv.batch_norm.running_var.uniform_(0.5, 2.0)
    return m.eval()


def encode(m: ModelSet, mel: torch.Tensor) -> torch.Tensor:
    with torch.no_grad():
        return m.encoder(mel, torch.tensor([mel.shape[-1]]))[0]


class WarmStartTest(unittest.TestCase):
    def test_deepened_encoder_computes_the_same_frames(self):
        m = trained_like()
        mel = torch.randn(1, 16, 80)
        for every in (1, 2):
            deeper = warm_start.deepen(m, every).eval()
            self.assertEqual(deeper.hp["num_layers"], 3 + 3 // every)
            torch.testing.assert_close(encode(deeper, mel), encode(m, mel), atol=2e-4, rtol=1e-4)
        # The new blocks can learn: their branches are zero but trainable.
        deeper = warm_start.deepen(m, 1)
        self.assertTrue(deeper.encoder.layers[1].ff1.linear2.weight.requires_grad)
        self.assertEqual(float(deeper.encoder.layers[1].ff1.linear2.weight.abs().sum()), 0.0)

    def test_new_encoder_keeps_the_heads_and_learns_from_its_teacher(self):
        import train
        m = trained_like(3)
        wider = warm_start.with_new_encoder(m.state_dict(), {**SMALL, "d_model": 24, "num_heads": 4}, 12)
        self.assertEqual(wider.encoder.layers[0].ff1.linear1.in_features, 24)
        for name, value in m.state_dict().items():
            if not name.startswith("encoder."):
                torch.testing.assert_close(wider.state_dict()[name], value, msg=name)
        with self.assertRaises(ValueError):
            warm_start.with_new_encoder(m.state_dict(), SMALL, 13)   # another vocabulary
        # The imitation loss sees valid frames only and is relative to the teacher's scale.
        taught = torch.randn(2, 5, 4)
        enc = taught.clone()
        enc[1, 3:] += 100.0                       # past the second sequence's 3 frames
        lengths = torch.tensor([5, 3])
        self.assertEqual(float(train.imitation_loss(enc, taught, lengths)), 0.0)
        self.assertAlmostEqual(float(train.imitation_loss(10 * taught, 10 * taught + 10 * enc.new_ones(1),
                                                          lengths)),
                               float(train.imitation_loss(taught, taught + 1, lengths)), places=5)
        # Imitating moves the new encoder towards its teacher.
        mel = torch.randn(1, 16, 80)
        target = encode(m, mel).transpose(1, 2)
        opt = torch.optim.Adam(wider.encoder.parameters(), lr=3e-3)
        wider.train()
        n = torch.tensor([mel.shape[-1]])
        first = None
        for _ in range(60):
            enc, enc_len = wider.encoder(mel, n)
            loss = train.imitation_loss(enc.transpose(1, 2), target, enc_len)
            first = float(loss) if first is None else first
            opt.zero_grad()
            loss.backward()
            opt.step()
        self.assertLess(float(loss), 0.5 * first)

    def test_an_exported_8_bit_set_reads_back_as_its_float_model(self):
        m = trained_like(1)
        with tempfile.TemporaryDirectory() as d:
            export_model_set(m.preprocessor, m.encoder, m.decoder, m.joint, d, precision="int8")
            back = warm_start.from_export(d).eval()
            self.assertEqual(back.hp, m.hp)
            for (name, a), b in zip(m.state_dict().items(), back.state_dict().values()):
                if name.startswith("ctc_head.") or not a.is_floating_point():
                    continue
                # 8 bits per row: at most half a step of the row's largest value.
                step = a.reshape(a.shape[0], -1).abs().amax(1, keepdim=True) / 127 if a.dim() > 1 else 0
                err = (a - b).reshape(a.shape[0], -1).abs() if a.dim() > 1 else (a - b).abs()
                self.assertTrue(bool(torch.all(err <= step / 2 + 1e-6)), name)
            # A damaged weight file is an error, not a wrong model.
            path = os.path.join(d, "Decoder.mlmodelc", "coremldata.bin")
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) - 64)
            with self.assertRaises(ValueError):
                warm_start.from_export(d)

    def test_snapshot_keeps_weights_step_and_recipe(self):
        m = trained_like(2)
        ckpt = {"model": m.state_dict(), "step": 1234, "hparams": m.hp, "schedule": {"peak_lr": 1e-3},
                "tdt_from": 0, "best_wer": 0.2}
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.pt")
            snapshot.write(ckpt, path, "note")
            back = snapshot.read(path)
        self.assertEqual((back["step"], back["hparams"], back["schedule"], back["note"]),
                         (1234, m.hp, {"peak_lr": 1e-3}, "note"))
        self.assertEqual(snapshot.vocab_of(back["model"]), 12)
        for k, v in m.state_dict().items():
            torch.testing.assert_close(back["model"][k], v, atol=1e-3, rtol=1e-3, check_dtype=False)


if __name__ == "__main__":
    unittest.main()
