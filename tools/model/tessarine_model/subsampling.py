"""8x time subsampling: three stride-2 3x3 convolutions, then a linear layer to d_model."""

import torch
from torch import nn

from .config import EncoderConfig


def subsampled_length(length):
    """floor((L - 1) / 2) + 1 per stride-2, kernel-3, padding-1 convolution (0 stays 0)."""
    return torch.div(length - 1, 2, rounding_mode="floor") + 1


def time_mask(length, frames: int, device):
    return torch.arange(frames, device=device)[None, :] < length[:, None]


class Subsampling(nn.Module):
    """mel [B, n_mels, T] -> [B, T', d_model].

    conv1 is a full 1 -> C convolution; stages 2 and 3 are a depthwise 3x3
    convolution followed by a pointwise one; ReLU ends every stage. Time frames
    at or past the valid length are zeroed before every convolution, so the valid
    frames come out exactly as if the input ended at its valid length.
    The flattened features of frame t are ordered channel-major (c * F' + f).
    """

    def __init__(self, config: EncoderConfig):
        super().__init__()
        c = config.subsampling_channels
        self.conv1 = nn.Conv2d(1, c, 3, stride=2, padding=1)
        self.dw2 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.pw2 = nn.Conv2d(c, c, 1)
        self.dw3 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.pw3 = nn.Conv2d(c, c, 1)
        self.out = nn.Linear(c * config.subsampled_mels, config.d_model)

    @staticmethod
    def _mask(x, length):
        return x * time_mask(length, x.shape[2], x.device)[:, None, :, None]

    def forward(self, mel, length):
        x = self._mask(mel.transpose(1, 2).unsqueeze(1), length)   # [B, 1, T, F]
        length = subsampled_length(length)
        x = self._mask(torch.relu(self.conv1(x)), length)
        length = subsampled_length(length)
        x = self._mask(torch.relu(self.pw2(self.dw2(x))), length)
        length = subsampled_length(length)
        x = torch.relu(self.pw3(self.dw3(x)))
        b, c, t, f = x.shape
        x = x.transpose(1, 2).reshape(b, t, c * f)
        return self.out(x), length
