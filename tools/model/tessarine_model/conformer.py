"""One Conformer block and its feed-forward and convolution modules."""

import torch
from torch import nn

from .attention import RelPositionMultiHeadAttention
from .config import EncoderConfig


class FeedForward(nn.Module):
    def __init__(self, d_model: int, ffn_dim: int):
        super().__init__()
        self.linear1 = nn.Linear(d_model, ffn_dim)
        self.linear2 = nn.Linear(ffn_dim, d_model)

    def forward(self, x):
        return self.linear2(nn.functional.silu(self.linear1(x)))


class ConvolutionModule(nn.Module):
    """pointwise (d -> 2d) -> GLU -> depthwise (kernel k) -> batch norm -> SiLU -> pointwise.

    Frames at or past the valid length are zeroed before the depthwise
    convolution, the only step that mixes frames.
    """

    def __init__(self, d_model: int, kernel: int, batch_norm_eps: float):
        super().__init__()
        if kernel % 2 != 1:
            raise ValueError("conv_kernel must be odd")
        self.pointwise1 = nn.Conv1d(d_model, 2 * d_model, 1)
        self.depthwise = nn.Conv1d(d_model, d_model, kernel, padding=(kernel - 1) // 2, groups=d_model)
        self.batch_norm = nn.BatchNorm1d(d_model, eps=batch_norm_eps)
        self.pointwise2 = nn.Conv1d(d_model, d_model, 1)

    def forward(self, x, mask):
        x = nn.functional.glu(self.pointwise1(x.transpose(1, 2)), dim=1)
        x = x.masked_fill(~mask[:, None, :], 0.0)
        x = nn.functional.silu(self.batch_norm(self.depthwise(x)))
        return self.pointwise2(x).transpose(1, 2)


class ConformerBlock(nn.Module):
    """x + ½FFN -> + MHSA -> + Conv -> + ½FFN -> LayerNorm, each sub-module pre-normed."""

    def __init__(self, config: EncoderConfig):
        super().__init__()
        d, eps = config.d_model, config.layer_norm_eps
        self.ff1_norm = nn.LayerNorm(d, eps=eps)
        self.ff1 = FeedForward(d, config.ffn_dim)
        self.attn_norm = nn.LayerNorm(d, eps=eps)
        self.attn = RelPositionMultiHeadAttention(d, config.num_heads)
        self.conv_norm = nn.LayerNorm(d, eps=eps)
        self.conv = ConvolutionModule(d, config.conv_kernel, config.batch_norm_eps)
        self.ff2_norm = nn.LayerNorm(d, eps=eps)
        self.ff2 = FeedForward(d, config.ffn_dim)
        self.out_norm = nn.LayerNorm(d, eps=eps)

    def forward(self, x, pos_emb, mask):
        x = x + 0.5 * self.ff1(self.ff1_norm(x))
        x = x + self.attn(self.attn_norm(x), pos_emb, mask)
        x = x + self.conv(self.conv_norm(x), mask)
        x = x + 0.5 * self.ff2(self.ff2_norm(x))
        return self.out_norm(x)
