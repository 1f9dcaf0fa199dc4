"""Multi-head self-attention with relative positional encoding (sinusoidal
relative positions, a position projection, per-head biases u and v, relative shift)."""

import math

import torch
from torch import nn


def relative_positions(frames: int, d_model: int, dtype=torch.float32, device=None):
    """Sinusoidal encodings of the relative positions T-1, T-2, ..., -(T-1): [2T-1, d_model].

    Row r holds position p = T-1-r: columns 2k = sin(p * w_k), 2k+1 = cos(p * w_k),
    w_k = 10000^(-2k/d_model).
    """
    pos = torch.arange(frames - 1, -frames, -1, dtype=torch.float64, device=device)
    freq = torch.exp(torch.arange(0, d_model, 2, dtype=torch.float64, device=device) *
                     (-math.log(10000.0) / d_model))
    angles = pos[:, None] * freq[None, :]
    pe = torch.zeros(2 * frames - 1, d_model, dtype=torch.float64, device=device)
    pe[:, 0::2] = torch.sin(angles)
    pe[:, 1::2] = torch.cos(angles)
    return pe.to(dtype)


class RelPositionMultiHeadAttention(nn.Module):
    """score(i, j) = ((q_i + u) . k_j + (q_i + v) . P(i - j)) / sqrt(d_k), P = linear_pos(pe).

    Keys at or past the valid length get no weight, so valid frames never see padding.
    """

    def __init__(self, d_model: int, num_heads: int):
        super().__init__()
        if d_model % num_heads != 0 or d_model % 2 != 0:
            raise ValueError("d_model must be even and a multiple of num_heads")
        self.num_heads = num_heads
        self.d_k = d_model // num_heads
        self.linear_q = nn.Linear(d_model, d_model)
        self.linear_k = nn.Linear(d_model, d_model)
        self.linear_v = nn.Linear(d_model, d_model)
        self.linear_out = nn.Linear(d_model, d_model)
        self.linear_pos = nn.Linear(d_model, d_model, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(num_heads, self.d_k))
        self.pos_bias_v = nn.Parameter(torch.zeros(num_heads, self.d_k))
        nn.init.xavier_uniform_(self.pos_bias_u)
        nn.init.xavier_uniform_(self.pos_bias_v)

    def forward(self, x, pos_emb, mask):
        b, t, _ = x.shape
        h, dk = self.num_heads, self.d_k
        q = self.linear_q(x).view(b, t, h, dk)
        k = self.linear_k(x).view(b, t, h, dk).transpose(1, 2)
        v = self.linear_v(x).view(b, t, h, dk).transpose(1, 2)
        p = self.linear_pos(pos_emb).view(2 * t - 1, h, dk).transpose(0, 1)      # [H, 2T-1, dk]
        ac = torch.matmul((q + self.pos_bias_u).transpose(1, 2), k.transpose(-2, -1))
        bd_full = torch.matmul((q + self.pos_bias_v).transpose(1, 2), p.transpose(-2, -1))
        # Relative shift: column j of row i reads relative position i - j, at index T-1-i+j.
        idx = (t - 1) - torch.arange(t, device=x.device)[:, None] + torch.arange(t, device=x.device)[None, :]
        bd = bd_full.gather(-1, idx.expand(b, h, t, t))
        scores = (ac + bd) / math.sqrt(dk)
        key_padding = ~mask[:, None, None, :]
        scores = scores.masked_fill(key_padding, -10000.0)
        attn = torch.softmax(scores, dim=-1).masked_fill(key_padding, 0.0)
        out = torch.matmul(attn, v).transpose(1, 2).reshape(b, t, h * dk)
        return self.linear_out(out)
