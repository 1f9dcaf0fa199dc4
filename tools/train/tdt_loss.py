"""Token-and-duration transducer loss.

The joint network scores, for every encoder frame t and every number u of
tokens emitted so far, a distribution over tokens plus blank and, separately,
a distribution over durations (how many frames to advance). An alignment is a
path from (0, 0) to (T, U):

  - a token y[u] with duration d in durations moves (t, u) -> (t + d, u + 1),
    and must land on a frame (t + d < T);
  - a blank with duration d >= 1 moves (t, u) -> (t + d, u); only a blank may
    step onto T, and only once all U tokens are out.

The loss is -log of the summed probability of all alignments. It is computed
with the forward variable alpha over frames; the duration-0 token moves inside
one frame form a chain along u, which is summed in closed form with a
cumulative log-sum-exp, so the only Python loop is over frames.
"""

from __future__ import annotations

import torch

NEG = -1.0e30


def tdt_log_likelihood(token_logp: torch.Tensor, duration_logp: torch.Tensor,
                       targets: torch.Tensor, frames: torch.Tensor, lengths: torch.Tensor,
                       durations: list[int], blank: int) -> torch.Tensor:
    """Per-sequence log-likelihood.

    token_logp: [B, T, U+1, K] log-probabilities over tokens and blank
    duration_logp: [B, T, U+1, D] log-probabilities over the duration classes
    targets: [B, U] token indices (padding anywhere past `lengths`)
    frames, lengths: [B] valid frames and tokens per sequence
    durations: the frames each duration class advances, e.g. [0, 1, 2, 3, 4]
    blank: index of the blank in the last axis of token_logp
    """
    B, T, U1, _ = token_logp.shape
    U = U1 - 1
    if 0 not in durations or any(d < 0 for d in durations):
        raise ValueError("durations must be non-negative and include 0")
    zero = durations.index(0)
    moving = [(k, d) for k, d in enumerate(durations) if d > 0]

    blank_lp = token_logp[..., blank]                                  # [B, T, U+1]
    if U > 0:
        tgt = targets[:, :U].clamp(min=0).long()
        emit_lp = token_logp[:, :, :U, :].gather(
            3, tgt[:, None, :, None].expand(B, T, U, 1)).squeeze(3)    # [B, T, U]
    else:
        emit_lp = token_logp.new_zeros(B, T, 0)
    pad_col = emit_lp.new_full((B, T, 1), NEG)
    # Token moves into column u come from column u-1: shift by one.
    emit_in = torch.cat([pad_col, emit_lp], dim=2)                     # [B, T, U+1]
    dur_in = torch.cat([duration_logp.new_full((B, T, 1, duration_logp.shape[3]), NEG),
                        duration_logp[:, :, :U, :]], dim=2)            # [B, T, U+1, D]
    # Chain of duration-0 tokens inside frame t: cumulative sums along u.
    step0 = emit_in[:, :, 1:] + dur_in[:, :, 1:, zero]                # [B, T, U]
    chain = torch.cat([emit_lp.new_zeros(B, T, 1), step0.cumsum(dim=2)], dim=2)

    rows: list[torch.Tensor] = []
    start = emit_lp.new_full((B, U1), NEG)
    start[:, 0] = 0.0
    for t in range(T):
        terms = [start] if t == 0 else []
        for k, d in moving:
            s = t - d
            if s < 0:
                continue
            a = rows[s]
            terms.append(a + blank_lp[:, s] + duration_logp[:, s, :, k])
            a_prev = torch.cat([a.new_full((B, 1), NEG), a[:, :-1]], dim=1)
            terms.append(a_prev + emit_in[:, s] + dur_in[:, s, :, k])
        if terms:
            arrive = torch.logsumexp(torch.stack(terms), dim=0)        # [B, U+1]
        else:
            arrive = emit_lp.new_full((B, U1), NEG)
        c = chain[:, t]
        rows.append(c + torch.logcumsumexp(arrive - c, dim=1))
    alpha = torch.stack(rows, dim=1)                                   # [B, T, U+1]

    # Leave through a final blank that steps exactly onto frame T.
    b_idx = torch.arange(B, device=alpha.device)
    u_end = lengths.long()
    finals = []
    for k, d in moving:
        s = frames.long() - d
        ok = s >= 0
        s_c = s.clamp(min=0)
        val = (alpha[b_idx, s_c, u_end] + blank_lp[b_idx, s_c, u_end]
               + duration_logp[b_idx, s_c, u_end, k])
        finals.append(torch.where(ok, val, torch.full_like(val, NEG)))
    return torch.logsumexp(torch.stack(finals), dim=0)


def tdt_loss(token_logits: torch.Tensor, duration_logits: torch.Tensor,
             targets: torch.Tensor, frames: torch.Tensor, lengths: torch.Tensor,
             durations: list[int], blank: int) -> torch.Tensor:
    """Mean over the batch of -log P(targets | audio) divided by the target
    length (so long and short utterances weigh alike); logits in, float32 math."""
    token_logp = token_logits.float().log_softmax(dim=-1)
    duration_logp = duration_logits.float().log_softmax(dim=-1)
    ll = tdt_log_likelihood(token_logp, duration_logp, targets, frames, lengths, durations, blank)
    return (-ll / lengths.clamp(min=1).float()).mean()
