"""Greedy decoding in PyTorch, following the engine's decoding rules, and word
error rates. Used to measure the model while it trains."""

from __future__ import annotations

import torch

import corpus


@torch.no_grad()
def greedy_tdt(model, encoder_frames: torch.Tensor, frames: int, max_symbols: int = 10) -> list[int]:
    """encoder_frames [T, 1024] of one utterance -> token indices.

    Blank advances at least one frame; a second zero-duration token on the
    same frame is pushed one frame on; at most `max_symbols` tokens on one
    frame; a token whose duration reaches past the end is not kept, and the
    last frames are re-examined once the loop ends (as the engine does)."""
    V = model.vocab_size
    blank = model.blank_index
    durations = model.joint.config.durations
    dec = model.decoder
    joint = model.joint
    enc_proj = joint.enc(encoder_frames[:frames])                     # [T, J]

    def run_decoder(token, state):
        out, state = dec(torch.tensor([[token]]), state)
        return joint.pred(out[0, 0]), state

    def decide(t, pred):
        logits = joint.out(joint_activation(joint)(enc_proj[t] + pred))
        tok = int(torch.argmax(logits[:V + 1]))
        dur = durations[int(torch.argmax(logits[V + 1:]))]
        return tok, dur

    pred, state = run_decoder(dec.config.blank_id, None)
    out: list[int] = []
    t, last_frame, symbols = 0, -1, 0
    E = frames
    while t < E:
        tok, d = decide(min(t, E - 1), pred)
        if tok == blank:
            t += max(d, 1)
            continue
        if d == 0 and t == last_frame and symbols > 0:
            d = 1
        t_next = t + d
        if t_next >= E:
            t = t_next
            break
        out.append(tok)
        pred, state = run_decoder(tok, state)
        if t == last_frame:
            symbols += 1
            if symbols >= max_symbols:
                symbols, last_frame, t_next = 0, -1, min(E - 1, t_next + 1)
        else:
            symbols, last_frame = 1, t
        t = t_next
    # End-of-audio flush over the last frames with the latest prediction.
    blanks, ft = 0, t
    candidates = lambda ft: [min(E - 1, ft), E - 1, max(0, E - 2)]  # noqa: E731
    for i in range(max_symbols):
        tok, d = decide(candidates(ft)[i % 3], pred)
        if tok == blank:
            blanks += 1
            if blanks >= 5:
                break
        else:
            out.append(tok)
            pred, state = run_decoder(tok, state)
            blanks = 0
        ft = min(E, ft + max(d, 1))
    return out


def joint_activation(joint):
    return {"relu": torch.relu, "tanh": torch.tanh,
            "silu": torch.nn.functional.silu}[joint.config.activation]


def greedy_ctc(log_probs: torch.Tensor, frames: int, blank: int) -> list[int]:
    best = log_probs[:frames].argmax(-1).tolist()
    out, prev = [], None
    for b in best:
        if b != prev and b != blank:
            out.append(b)
        prev = b
    return out


def edit_distance(a: list[str], b: list[str]) -> int:
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, y in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y))
        prev = cur
    return prev[-1]


def word_errors(reference: str, hypothesis: str) -> tuple[int, int]:
    """(errors, reference words), ignoring case and punctuation."""
    r, h = corpus.words_of(reference), corpus.words_of(hypothesis)
    return edit_distance(r, h), len(r)


def exact_errors(reference: str, hypothesis: str) -> tuple[int, int]:
    """(errors, reference words) on the words as typed, with case and punctuation."""
    r, h = reference.split(), hypothesis.split()
    return edit_distance(r, h), len(r)
