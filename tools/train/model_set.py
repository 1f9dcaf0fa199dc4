"""The demo model's configuration: the engine's four network kinds (from
tools/model) with small hyper-parameters, plus the CTC head used only while
training. Shared by training, evaluation and export."""

from __future__ import annotations

import os
import sys

import torch
from torch import nn

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "model"))

from tessarine_model import (Decoder, DecoderConfig, Encoder, EncoderConfig, Joint,  # noqa: E402
                             JointConfig, Preprocessor, PreprocessorConfig)

BLANK_ID = 8192
DURATIONS = [0, 1, 2, 3, 4]

DEFAULT_HPARAMS = {
    "n_mels": 64,
    "subsampling_channels": 64,
    "d_model": 144,
    "num_layers": 8,
    "num_heads": 4,
    "ffn_dim": 512,
    "conv_kernel": 9,
    "joint_activation": "relu",
}


class ModelSet(nn.Module):
    def __init__(self, vocab_size: int, hp: dict):
        super().__init__()
        self.vocab_size = vocab_size
        self.hp = dict(hp)
        self.preprocessor = Preprocessor(PreprocessorConfig(n_mels=hp["n_mels"]))
        self.encoder = Encoder(EncoderConfig(
            n_mels=hp["n_mels"], subsampling_channels=hp["subsampling_channels"],
            d_model=hp["d_model"], num_layers=hp["num_layers"], num_heads=hp["num_heads"],
            ffn_dim=hp["ffn_dim"], conv_kernel=hp["conv_kernel"], output_dim=1024))
        self.decoder = Decoder(DecoderConfig(vocab_size=vocab_size, blank_id=BLANK_ID,
                                             hidden_size=640, num_layers=2))
        self.joint = Joint(JointConfig(encoder_dim=1024, decoder_dim=640, joint_dim=640,
                                       vocab_size=vocab_size, blank_id=BLANK_ID,
                                       durations=list(DURATIONS),
                                       activation=hp["joint_activation"]))
        # Training aid: aligns the encoder with the text before the transducer
        # takes over. Not exported.
        self.ctc_head = nn.Linear(1024, vocab_size + 1)

    @property
    def blank_index(self) -> int:
        """Index of the blank among the token logits (and in the CTC head)."""
        return self.vocab_size

    def shipped_parameters(self) -> int:
        return sum(p.numel() for m in (self.encoder, self.decoder, self.joint) for p in m.parameters())
