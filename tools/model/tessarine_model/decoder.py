"""Prediction network: token embedding + L-layer LSTM."""

import torch
from torch import nn

from .config import DecoderConfig


class Decoder(nn.Module):
    """Embeds vocab_size + 1 ids (the last one, index vocab_size, is the blank).

    A token equal to `blank_id` (the id the rest of the engine uses for the
    blank, 8192 even for smaller vocabularies) maps to that internal index.
    """

    def __init__(self, config: DecoderConfig = None):
        super().__init__()
        self.config = config or DecoderConfig()
        c = self.config
        if c.blank_id < c.vocab_size:
            raise ValueError("blank_id must not name a vocabulary token (it is below vocab_size)")
        self.embedding = nn.Embedding(c.vocab_size + 1, c.hidden_size)
        self.lstm = nn.LSTM(c.hidden_size, c.hidden_size, num_layers=c.num_layers, batch_first=True)

    def internal_ids(self, tokens):
        c = self.config
        return torch.where(tokens == c.blank_id, torch.full_like(tokens, c.vocab_size), tokens)

    def initial_state(self, batch: int = 1, dtype=torch.float32):
        c = self.config
        z = torch.zeros(c.num_layers, batch, c.hidden_size, dtype=dtype)
        return z, z.clone()

    def forward(self, targets, state=None):
        """targets [B, U] -> (outputs [B, U, H], (h [L, B, H], c [L, B, H]))."""
        x = self.embedding(self.internal_ids(targets.to(torch.int64)))
        return self.lstm(x, state)

    def step(self, targets, h_in, c_in):
        """The exported computation: targets [1, 1] -> decoder [1, H, 1], h_out, c_out."""
        out, (h, c) = self.forward(targets, (h_in, c_in))
        return out.transpose(1, 2), h, c
