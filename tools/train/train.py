"""Trains the demo model: the engine's preprocessor, Conformer encoder, LSTM
prediction network and joint (tools/model), with a token-and-duration
transducer loss.

Recipe, in order of steps:
  1. the encoder alone with a CTC head on short utterances, so it aligns with
     the audio before the prediction network can learn to guess text;
  2. the transducer loss joins (CTC stays as an auxiliary loss); the
     prediction network's output is dropped out heavily at first;
  3. longer utterances and augmentation (noise, reverberation, speed, silence,
     masked spectrogram bands, two utterances joined by a pause) once the
     model is aligned.

Resumes from WORK/last.pt when it exists, so it can run over several sittings:

    nice -n 10 /usr/bin/python3 tools/train/train.py --data D/train --heldout D/heldout \\
        --pieces D/vocab/pieces.model --work D/run --threads 2
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import signal
import sys
import time

import numpy as np
import sentencepiece as spm
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import decode  # noqa: E402
from model_set import DEFAULT_HPARAMS, ModelSet  # noqa: E402
from tdt_loss import tdt_loss  # noqa: E402

SCHEDULE = {
    # CTC alone until the held-out CTC word error rate falls below align_wer
    # (checked at every evaluation), or ctc_only_steps at the most.
    "ctc_only_steps": 4000, "align_wer": 0.6,
    "curriculum": [[1000, 4.0], [3000, 7.0], [10 ** 9, 15.0]],   # until step: longest utterance (s)
    "augment_from": 2500, "augment_ramp": 2000,
    "pause_share": 0.25,   # of utterances joined to a second one after a pause, once augmenting
    "pred_dropout_start": 0.5, "pred_dropout_end": 0.1, "pred_dropout_ramp": 3000,
    "ctc_weight": 0.3,
    "peak_lr": 1.5e-3, "warmup": 400, "min_lr": 5e-5, "weight_decay": 1e-3,
    # Final decay: from anneal_from the rate falls linearly to min_lr over
    # anneal_steps (none while anneal_from is null). Set it for the last
    # sitting, once the step budget is known.
    "anneal_from": None, "anneal_steps": 2000,
    "batch_audio": 48.0, "max_batch": 24,
    "checkpoint_every": 50, "eval_every": 250, "eval_utterances": 60,
}


def lr_at(step: int, s: dict) -> float:
    warm = s["warmup"]
    if step < warm:
        return s["peak_lr"] * (step + 1) / warm

    def base(k: int) -> float:
        return max(s["min_lr"], s["peak_lr"] * math.sqrt(warm / (k + 1)))

    start = s.get("anneal_from")
    if start is None or step < start:
        return base(step)
    k = min(1.0, (step - start) / max(1, s["anneal_steps"]))
    return base(start) + k * (s["min_lr"] - base(start))


def max_seconds_at(step: int, s: dict) -> float:
    for until, seconds in s["curriculum"]:
        if step < until:
            return seconds
    return s["curriculum"][-1][1]


def augment_strength(step: int, tdt_from, s: dict) -> float:
    """Augmentation starts once the encoder is aligned, and not before augment_from."""
    if tdt_from is None:
        return 0.0
    start = max(s["augment_from"], tdt_from)
    return min(1.0, max(0.0, (step - start) / s["augment_ramp"]))


def pred_dropout(step: int, tdt_from: int, s: dict) -> float:
    k = min(1.0, max(0.0, (step - tdt_from) / s["pred_dropout_ramp"]))
    return s["pred_dropout_start"] + k * (s["pred_dropout_end"] - s["pred_dropout_start"])


def pad_batch(waves: list[np.ndarray]) -> tuple[torch.Tensor, torch.Tensor]:
    n = max(len(w) for w in waves)
    x = torch.zeros(len(waves), n)
    for i, w in enumerate(waves):
        x[i, :len(w)] = torch.from_numpy(w)
    return x, torch.tensor([len(w) for w in waves])


def pad_tokens(seqs: list[list[int]]) -> tuple[torch.Tensor, torch.Tensor]:
    u = max(1, max(len(s) for s in seqs))
    y = torch.zeros(len(seqs), u, dtype=torch.long)
    for i, s in enumerate(seqs):
        y[i, :len(s)] = torch.tensor(s, dtype=torch.long)
    return y, torch.tensor([len(s) for s in seqs])


def encode(model: ModelSet, audio, lengths, rng=None, strength=0.0):
    with torch.no_grad():
        mel, mel_len = model.preprocessor(audio, lengths)
    if rng is not None:
        mel = data.spec_augment(mel, mel_len, rng, strength)
    # The encoder is small and runs in float32 (its layer norms do not take
    # bfloat16 on the CPU); the joint, which dominates, runs in bfloat16.
    enc, enc_len = model.encoder(mel, mel_len)
    return enc.transpose(1, 2), enc_len                                # [B, T, 1024]


def losses(model: ModelSet, enc, enc_len, tokens, tok_len, step: int, tdt_from, s: dict):
    blank = model.blank_index
    ctc_lp = model.ctc_head(enc.float()).log_softmax(-1)
    ctc = F.ctc_loss(ctc_lp.transpose(0, 1), tokens, enc_len, tok_len, blank=blank,
                     reduction="mean", zero_infinity=True)
    if tdt_from is None:
        return ctc, {"ctc": ctc.item()}
    b = tokens.shape[0]
    start = torch.full((b, 1), model.decoder.config.blank_id, dtype=torch.long)
    dec_in = torch.cat([start, tokens], dim=1)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        dec_out, _ = model.decoder(dec_in)
        dec_out = F.dropout(dec_out, p=pred_dropout(step, tdt_from, s), training=True)
        logits = model.joint(enc, dec_out)                             # [B, T, U+1, V+1+D]
    v1 = model.vocab_size + 1
    tdt = tdt_loss(logits[..., :v1], logits[..., v1:], tokens, enc_len, tok_len,
                   model.joint.config.durations, blank)
    total = tdt + s["ctc_weight"] * ctc
    return total, {"tdt": tdt.item(), "ctc": ctc.item()}


@torch.no_grad()
def evaluate(model: ModelSet, heldout: data.ShardSet, tokenizer, count: int) -> dict:
    was = model.training
    model.eval()
    errs = {"tdt": [0, 0], "ctc": [0, 0]}
    samples = []
    for u in heldout.utterances[:count]:
        wave = heldout.samples(u)
        audio = torch.from_numpy(wave)[None]
        mel, mel_len = model.preprocessor(audio, torch.tensor([len(wave)]))
        enc, enc_len = model.encoder(mel, mel_len)
        enc = enc.transpose(1, 2)[0]
        frames = int(enc_len[0])
        hyp_tdt = tokenizer.decode(decode.greedy_tdt(model, enc, frames))
        hyp_ctc = tokenizer.decode(decode.greedy_ctc(model.ctc_head(enc), frames, model.blank_index))
        for name, hyp in (("tdt", hyp_tdt), ("ctc", hyp_ctc)):
            e, n = decode.word_errors(u.text, hyp)
            errs[name][0] += e
            errs[name][1] += n
        if len(samples) < 3:
            samples.append((u.text, hyp_tdt))
    model.train(was)
    return {"wer_tdt": errs["tdt"][0] / max(1, errs["tdt"][1]),
            "wer_ctc": errs["ctc"][0] / max(1, errs["ctc"][1]), "samples": samples}


RESTART_STATUS = 3


def resident_gb() -> float:
    """Resident memory that is the process's own: the memory-mapped shards are
    file pages the kernel can drop at any time, so they do not count."""
    with open("/proc/self/statm") as f:
        fields = f.read().split()
    return (int(fields[1]) - int(fields[2])) * os.sysconf("SC_PAGE_SIZE") / 2 ** 30


def save(path: str, state: dict) -> None:
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--heldout", required=True)
    ap.add_argument("--pieces", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--threads", type=int, default=1,
                    help="torch threads; more than 1 only on an otherwise idle machine")
    ap.add_argument("--steps", type=int, default=10 ** 9)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--schedule", default="{}", help="JSON object overriding schedule entries")
    ap.add_argument("--max-memory-gb", type=float, default=6.0,
                    help="checkpoint and exit with status 3 when the process grows past this")
    a = ap.parse_args()

    torch.set_num_threads(a.threads)
    os.makedirs(a.work, exist_ok=True)
    tokenizer = spm.SentencePieceProcessor(model_file=a.pieces)
    vocab_size = tokenizer.get_piece_size()

    last = os.path.join(a.work, "last.pt")
    ckpt = torch.load(last) if os.path.exists(last) else None
    hp = ckpt["hparams"] if ckpt else dict(DEFAULT_HPARAMS)
    sched = {**SCHEDULE, **(ckpt["schedule"] if ckpt else {}), **json.loads(a.schedule)}
    torch.manual_seed(a.seed)
    model = ModelSet(vocab_size, hp)
    opt = torch.optim.AdamW(model.parameters(), lr=sched["peak_lr"], betas=(0.9, 0.98),
                            weight_decay=sched["weight_decay"], foreach=True)
    step, best, tdt_from = 0, None, None
    if ckpt:
        model.load_state_dict(ckpt["model"])
        opt.load_state_dict(ckpt["optimizer"])
        step, best, tdt_from = ckpt["step"], ckpt.get("best_wer"), ckpt.get("tdt_from")
    rng = random.Random(a.seed * 7919 + step)
    nrng = np.random.default_rng(a.seed * 104729 + step)
    augmenter = data.Augmenter(nrng)

    train = data.ShardSet(a.data, tokenizer)
    heldout = data.ShardSet(a.heldout, tokenizer)
    log = open(os.path.join(a.work, "train.log"), "a", buffering=1)

    def say(msg: str) -> None:
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")

    say(f"start at step {step}: {len(train.utterances)} training utterances, "
        f"{model.shipped_parameters() / 1e6:.2f} M shipped parameters, hparams {json.dumps(hp)}")

    def checkpoint(extra: dict | None = None) -> None:
        state = {"model": model.state_dict(), "optimizer": opt.state_dict(), "step": step,
                 "hparams": hp, "schedule": sched, "vocab_size": vocab_size, "best_wer": best,
                 "tdt_from": tdt_from}
        if extra:
            state.update(extra)
        save(last, state)

    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))

    model.train()
    stream, stream_key = None, None
    t0, audio_seen, utts_seen, agg = time.time(), 0.0, 0, {}
    while step < a.steps and not stop["now"]:
        limit = max_seconds_at(step, sched)
        if step % 500 == 0 and step > 0:
            if train.refresh():
                stream_key = None
        strength = augment_strength(step, tdt_from, sched)
        share = sched["pause_share"] if strength > 0 else 0.0
        if (limit, share) != stream_key:
            stream = data.batches(train.utterances, rng, limit, sched["batch_audio"], sched["max_batch"],
                                  share)
            stream_key = (limit, share)
        batch = next(stream)
        waves = [augmenter(train.samples(u), strength) for u in batch]
        audio, lengths = pad_batch(waves)
        tokens, tok_len = pad_tokens([u.tokens for u in batch])

        for g in opt.param_groups:
            g["lr"] = lr_at(step, sched)
        enc, enc_len = encode(model, audio, lengths, nrng, strength)
        if tdt_from is None and step >= sched["ctc_only_steps"]:
            tdt_from = step
            say(f"transducer loss joins at step {step}")
        loss, parts = losses(model, enc, enc_len, tokens, tok_len, step, tdt_from, sched)
        opt.zero_grad(set_to_none=True)
        if torch.isfinite(loss):
            loss.backward()
            grad_norm = torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            if torch.isfinite(grad_norm):
                opt.step()
        step += 1
        audio_seen += float(lengths.sum()) / data.SAMPLE_RATE
        utts_seen += len(batch)
        for k, v in parts.items():
            agg.setdefault(k, []).append(v)

        if step % 10 == 0:
            el = time.time() - t0
            means = " ".join(f"{k} {np.mean(v):.3f}" for k, v in agg.items())
            say(f"step {step} {means} lr {lr_at(step, sched):.2e} max {limit:.0f}s aug {strength:.2f} "
                f"| {utts_seen / el:.1f} utt/s, {audio_seen / el:.1f}x real time, {resident_gb():.1f} GB")
            t0, audio_seen, utts_seen, agg = time.time(), 0.0, 0, {}
        if step % sched["checkpoint_every"] == 0:
            checkpoint()
            if resident_gb() > a.max_memory_gb:
                say(f"stopping at step {step}: {resident_gb():.1f} GB resident, restart to continue")
                log.close()
                sys.exit(RESTART_STATUS)
        if step % sched["eval_every"] == 0:
            r = evaluate(model, heldout, tokenizer, sched["eval_utterances"])
            say(f"eval step {step}: WER transducer {100 * r['wer_tdt']:.1f}%, CTC {100 * r['wer_ctc']:.1f}%")
            for ref, hyp in r["samples"]:
                say(f"   ref: {ref}\n            hyp: {hyp}")
            if tdt_from is None and r["wer_ctc"] < sched["align_wer"]:
                tdt_from = step
                say(f"encoder aligned: transducer loss joins at step {step}")
            if tdt_from is not None and (best is None or r["wer_tdt"] < best):
                best = r["wer_tdt"]
                save(os.path.join(a.work, "best.pt"), {"model": model.state_dict(), "step": step,
                                                       "hparams": hp, "vocab_size": vocab_size,
                                                       "wer": best})
            t0, audio_seen, utts_seen = time.time(), 0.0, 0
    checkpoint()
    say(f"stopped at step {step}")


if __name__ == "__main__":
    main()
