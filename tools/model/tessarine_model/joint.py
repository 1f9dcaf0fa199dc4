"""Joint network: encoder frame + prediction output -> token and duration logits."""

import torch
from torch import nn

from .config import JointConfig

_ACTIVATIONS = {"relu": torch.relu, "tanh": torch.tanh, "silu": nn.functional.silu}


class Joint(nn.Module):
    """logits = out(act(enc(e) + pred(d))): vocab_size + 1 token classes (the last is
    the blank) followed by one class per entry of `durations`."""

    def __init__(self, config: JointConfig = None):
        super().__init__()
        self.config = config or JointConfig()
        c = self.config
        if c.activation not in _ACTIVATIONS:
            raise ValueError(f"unknown activation {c.activation!r}")
        if c.blank_id < c.vocab_size:
            raise ValueError("blank_id must not name a vocabulary token (it is below vocab_size)")
        if not 0 <= c.top_k <= c.vocab_size + 1:
            raise ValueError("top_k must lie in 0 ... vocab_size + 1")
        self.enc = nn.Linear(c.encoder_dim, c.joint_dim)
        self.pred = nn.Linear(c.decoder_dim, c.joint_dim)
        self.out = nn.Linear(c.joint_dim, c.vocab_size + 1 + c.num_durations)

    def forward(self, encoder, decoder):
        """encoder [B, T, E], decoder [B, U, H] -> logits [B, T, U, V + 1 + D]."""
        f = self.enc(encoder).unsqueeze(2) + self.pred(decoder).unsqueeze(1)
        return self.out(_ACTIVATIONS[self.config.activation](f))

    def decide(self, encoder_step, decoder_step):
        """The exported computation for one frame and one prediction output.

        encoder_step [1, E, 1], decoder_step [1, H, 1] -> dict with token_id (the
        blank reported as blank_id), token_prob (softmax over the token classes),
        duration (best duration class), and top_k_ids / top_k_logits when top_k > 0.
        """
        c = self.config
        logits = self.forward(encoder_step.transpose(1, 2), decoder_step.transpose(1, 2))[0, 0, 0]
        tokens = logits[:c.vocab_size + 1]
        token = int(torch.argmax(tokens))
        prob = torch.softmax(tokens, dim=0)[token]
        duration = int(torch.argmax(logits[c.vocab_size + 1:]))
        external = lambda i: c.blank_id if i == c.vocab_size else i  # noqa: E731
        result = {
            "token_id": torch.tensor([[[external(token)]]], dtype=torch.int32),
            "token_prob": prob.reshape(1, 1, 1).float(),
            "duration": torch.tensor([[[duration]]], dtype=torch.int32),
        }
        if c.top_k > 0:
            values, ids = torch.topk(tokens, c.top_k)
            result["top_k_ids"] = torch.tensor([external(int(i)) for i in ids], dtype=torch.int32)
            result["top_k_logits"] = values.float()
        return result
