"""Conformer encoder: mel features -> encoder frames (one per 8 mel frames)."""

import torch
from torch import nn

from .attention import relative_positions
from .conformer import ConformerBlock
from .config import EncoderConfig
from .subsampling import Subsampling, time_mask


class Encoder(nn.Module):
    """forward(mel [B, n_mels, T], mel_length [B]) -> (encoder [B, output_dim, T'], encoder_length [B]).

    T' = three times floor((T - 1) / 2) + 1; encoder_length follows the same rule
    from mel_length. Padded frames are masked everywhere, so valid output frames
    do not depend on anything past mel_length; output frames at or past
    encoder_length are 0.
    """

    def __init__(self, config: EncoderConfig = None):
        super().__init__()
        self.config = config or EncoderConfig()
        c = self.config
        if c.n_mels < 1 or c.d_model % 2 != 0:
            raise ValueError("n_mels must be positive and d_model even")
        self.subsampling = Subsampling(c)
        self.layers = nn.ModuleList([ConformerBlock(c) for _ in range(c.num_layers)])
        self.output = nn.Linear(c.d_model, c.output_dim) if c.has_output_projection else None

    def forward(self, mel, mel_length):
        length = torch.clamp(mel_length.to(torch.int64), 0, mel.shape[-1])
        x, length = self.subsampling(mel, length)
        frames = x.shape[1]
        mask = time_mask(length, frames, x.device)
        pos = relative_positions(frames, self.config.d_model, dtype=x.dtype, device=x.device)
        for layer in self.layers:
            x = layer(x, pos, mask)
        if self.output is not None:
            x = self.output(x)
        x = x * mask[..., None]
        return x.transpose(1, 2), length
