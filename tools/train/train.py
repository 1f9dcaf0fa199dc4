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

Resumes from WORK/last.pt when it exists, so it can run over several sittings.
A fresh work folder starts from --init: a snapshot (snapshot.py) or an
exported model set (models/corvel-tdt-0.6b-v3), optionally with a deeper
encoder (--deepen, warm_start.py):

    tools/train/train.sh --data D/train --heldout D/heldout \\
        --pieces tools/train/pieces.model --work D/run --init tools/train/snapshot.pt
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model"))
import augment  # noqa: E402
import blas_threads  # noqa: E402
import data  # noqa: E402
import decode  # noqa: E402
import snapshot  # noqa: E402
import warm_start  # noqa: E402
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
    # Until this step the CTC loss trains its head only, not the encoder (a
    # fresh head on a warm-started encoder would otherwise pull it around).
    "ctc_detach_until": 0,
    "silent_share": 0.0,   # of items that are non-speech with empty text, once aligned
    "peak_lr": 1.5e-3, "warmup": 400, "min_lr": 5e-5, "weight_decay": 1e-3,
    # Final decay: from anneal_from the rate falls linearly to min_lr over
    # anneal_steps (none while anneal_from is null). Set it for the last
    # sitting, once the step budget is known.
    "anneal_from": None, "anneal_steps": 2000,
    # A second linear warm-up over rewarm_steps from rewarm_from (none while
    # null), for a resumed run whose optimizer state was not kept.
    "rewarm_from": None, "rewarm_steps": 200,
    # A teacher (a snapshot or exported set) whose encoder the model's encoder
    # learns to imitate, frame by frame, with a weight falling linearly from
    # teacher_weight at step 0 to nothing at teacher_until: a new encoder under
    # a trained joint learns what the joint expects before the transducer loss
    # alone can tell it.
    "teacher": None, "teacher_weight": 1.0, "teacher_until": 0,
    # Until this step the prediction network, joint and CTC head stay as they
    # are (a new encoder's first frames are noise they should not learn from).
    "freeze_heads_until": 0,
    # The encoder's products in bfloat16 (float32 weights, norms and loss): about
    # twice as fast on CPUs that multiply bfloat16 natively.
    "encoder_bfloat16": False,
    "batch_audio": 48.0, "max_batch": 24,
    "checkpoint_every": 50, "eval_every": 250, "eval_utterances": 30,   # per synthesizer
}


def lr_at(step: int, s: dict) -> float:
    warm = s["warmup"]
    if step < warm:
        return s["peak_lr"] * (step + 1) / warm

    def base(k: int) -> float:
        return max(s["min_lr"], s["peak_lr"] * math.sqrt(warm / (k + 1)))

    start = s.get("anneal_from")
    if start is None or step < start:
        rate = base(step)
    else:
        k = min(1.0, (step - start) / max(1, s["anneal_steps"]))
        rate = base(start) + k * (s["min_lr"] - base(start))
    # A fresh optimizer (its moments were not kept) ramps in again from rewarm_from.
    again = s.get("rewarm_from")
    if again is not None and step >= again:
        rate *= min(1.0, (step - again + 1) / max(1, s.get("rewarm_steps", 200)))
    return rate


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


def _float_layer_norm(self, x):
    return F.layer_norm(x.float(), self.normalized_shape, self.weight, self.bias, self.eps)


def encode(model: ModelSet, audio, lengths, rng=None, strength=0.0, teacher: ModelSet | None = None,
           bfloat16: bool = False):
    """Encoder frames [B, T, 1024] (float32) and their counts; with a teacher also
    the teacher's frames for the same (augmented) input, else None."""
    with torch.no_grad():
        mel, mel_len = model.preprocessor(audio, lengths)
    if rng is not None:
        mel = data.spec_augment(mel, mel_len, rng, strength)
    if bfloat16:
        # PyTorch's CPU layer norm takes no bfloat16 input with float32 weights;
        # normalising in float32 is what mixed precision wants anyway. Training
        # is this process's only use of LayerNorm.
        torch.nn.LayerNorm.forward = _float_layer_norm
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bfloat16):
        enc, enc_len = model.encoder(mel, mel_len)
    enc = enc.float()
    taught = None
    if teacher is not None:
        with torch.no_grad():
            taught = teacher.encoder(mel, mel_len)[0].transpose(1, 2)
    return enc.transpose(1, 2), enc_len, taught


def teacher_weight_at(step: int, s: dict) -> float:
    if not s.get("teacher") or step >= s["teacher_until"]:
        return 0.0
    return s["teacher_weight"] * (1.0 - step / max(1, s["teacher_until"]))


def imitation_loss(enc: torch.Tensor, taught: torch.Tensor, enc_len: torch.Tensor) -> torch.Tensor:
    """Squared distance to the teacher's frames over the valid frames, relative
    to the teacher's own mean square (so its weight does not depend on scale)."""
    valid = (torch.arange(enc.shape[1])[None, :] < enc_len[:, None]).to(enc.dtype)[..., None]
    err = ((enc - taught) ** 2 * valid).sum()
    ref = (taught ** 2 * valid).sum().clamp(min=1e-6)
    return err / ref


def load_teacher(path: str, vocab_size: int) -> ModelSet:
    if os.path.isdir(path):
        teacher = warm_start.from_export(path)
    else:
        state = snapshot.read(path)
        teacher = ModelSet(vocab_size, state["hparams"])
        teacher.load_state_dict(state["model"], strict=False)
    teacher.eval()
    for p in teacher.parameters():
        p.requires_grad_(False)
    return teacher


def losses(model: ModelSet, enc, enc_len, tokens, tok_len, step: int, tdt_from, s: dict):
    blank = model.blank_index
    ctc_in = enc.detach() if step < s.get("ctc_detach_until", 0) else enc
    ctc_lp = model.ctc_head(ctc_in.float()).log_softmax(-1)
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
def evaluate(model: ModelSet, heldout: data.ShardSet, tokenizer, per_group: int,
             bank: augment.SoundBank | None, non_speech: int = 30) -> dict:
    """Greedy word error rates per synthesizer on the first `per_group`
    held-out utterances of each, and the share of non-speech items (made from
    fixed seeds) that come out empty."""
    was = model.training
    model.eval()
    groups: dict[str, list] = {}
    for u in heldout.utterances:
        if len(groups.setdefault(u.synth, [])) < per_group:
            groups[u.synth].append(u)

    def run(wave):
        audio = torch.from_numpy(wave)[None]
        mel, mel_len = model.preprocessor(audio, torch.tensor([len(wave)]))
        enc, enc_len = model.encoder(mel, mel_len)
        enc = enc.transpose(1, 2)[0]
        frames = int(enc_len[0])
        return (tokenizer.decode(decode.greedy_tdt(model, enc, frames)),
                tokenizer.decode(decode.greedy_ctc(model.ctc_head(enc), frames, model.blank_index)))

    result = {"groups": {}, "samples": []}
    total = {"tdt": [0, 0], "ctc": [0, 0]}
    for name, utts in sorted(groups.items()):
        errs = {"tdt": [0, 0], "ctc": [0, 0]}
        for u in utts:
            hyp_tdt, hyp_ctc = run(heldout.samples(u))
            for key, hyp in (("tdt", hyp_tdt), ("ctc", hyp_ctc)):
                e, n = decode.word_errors(u.text, hyp)
                errs[key][0] += e
                errs[key][1] += n
                total[key][0] += e
                total[key][1] += n
            if len(result["samples"]) < 5 and u is utts[0]:
                result["samples"].append((f"{name}: {u.text}", hyp_tdt))
        result["groups"][name] = errs["tdt"][0] / max(1, errs["tdt"][1])
    empty = 0
    for i in range(non_speech):
        rng = np.random.default_rng(10_000 + i)
        wave = augment.non_speech(rng, bank, float(rng.uniform(0.5, 6.0)))
        empty += run(wave)[0].strip() == ""
    model.train(was)
    result["wer_tdt"] = total["tdt"][0] / max(1, total["tdt"][1])
    result["wer_ctc"] = total["ctc"][0] / max(1, total["ctc"][1])
    # What best.pt is chosen by: the mean over synthesizers, so no single one dominates.
    result["score"] = float(np.mean(list(result["groups"].values()))) if result["groups"] else 1.0
    result["empty"] = empty / max(1, non_speech)
    return result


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


class Ranks:
    """The processes of one run. With one process every call is a no-op; with
    several, each rank trains on its own batches and the gradients are
    averaged before every optimizer step, so all ranks keep identical weights
    and rank 0 alone logs, evaluates and writes checkpoints."""

    def __init__(self, rank: int, world: int, port: int):
        self.rank, self.world = rank, world
        if world > 1:
            import torch.distributed as dist
            dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}",
                                    rank=rank, world_size=world)
            self.dist = dist

    @property
    def lead(self) -> bool:
        return self.rank == 0

    def average_gradients(self, params: list[torch.nn.Parameter]) -> None:
        if self.world == 1:
            return
        grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
        flat = torch.cat([g.reshape(-1) for g in grads])
        self.dist.all_reduce(flat)
        flat /= self.world
        pos = 0
        for p, g in zip(params, grads):
            n = g.numel()
            p.grad = flat[pos:pos + n].view_as(p).clone() if p.grad is None else p.grad.copy_(flat[pos:pos + n].view_as(p))
            pos += n

    def sum(self, values: list[float]) -> list[float]:
        """Element-wise sums over the ranks (also the step's barrier)."""
        if self.world == 1:
            return values
        t = torch.tensor(values, dtype=torch.float64)
        self.dist.all_reduce(t)
        return t.tolist()

    def close(self) -> None:
        if self.world > 1:
            self.dist.destroy_process_group()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--heldout", required=True)
    ap.add_argument("--pieces", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--threads", type=int, default=1,
                    help="torch threads per process; more than 1 only on an otherwise idle machine")
    ap.add_argument("--ranks", type=int, default=1,
                    help="processes training together (data parallel, gradients averaged): "
                         "the batch per step grows by this factor")
    ap.add_argument("--steps", type=int, default=10 ** 9)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--schedule", default="{}", help="JSON object overriding schedule entries")
    ap.add_argument("--init", help="start a fresh work folder from a snapshot file or an exported model set")
    ap.add_argument("--deepen", type=int, default=0,
                    help="with --init of an exported set: insert a new encoder block after every N blocks")
    ap.add_argument("--new-encoder", metavar="JSON",
                    help="with --init: a fresh encoder of these hyper-parameters (e.g. "
                         "'{\"d_model\": 256}') under the starting point's prediction network, "
                         "joint and CTC head; the run counts from step 0")
    ap.add_argument("--max-memory-gb", type=float, default=6.0,
                    help="checkpoint and exit with status 3 when a process grows past this")
    a = ap.parse_args()
    if a.ranks <= 1:
        sys.exit(run(0, 1, 0, a))
    import socket
    import torch.multiprocessing as tmp
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    ctx = tmp.get_context("spawn")
    procs = [ctx.Process(target=_rank_main, args=(r, a.ranks, port, a)) for r in range(a.ranks)]
    for p in procs:
        p.start()
    # The ranks stop together at a step boundary on SIGTERM/SIGINT (they share
    # the stop flag through the per-step sum); pass the signal on to them.
    asked = {"stop": False}

    def forward(*_):
        asked["stop"] = True
        for p in procs:
            if p.pid:
                os.kill(p.pid, signal.SIGTERM)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    for p in procs:
        p.join()
    codes = [p.exitcode for p in procs]
    if all(c == 0 for c in codes):
        sys.exit(0)
    # A rank killed from outside (the kernel's out-of-memory killer, say) takes
    # the others down with it at the next exchange: start again from the last
    # checkpoint, as after a rank outgrew its memory.
    killed = any(c is not None and c < 0 for c in codes) and not asked["stop"]
    restart = killed or all(c in (0, RESTART_STATUS) for c in codes)
    sys.exit(RESTART_STATUS if restart else 1)


def _rank_main(rank: int, world: int, port: int, a) -> None:
    sys.exit(run(rank, world, port, a))


def run(rank: int, world: int, port: int, a) -> int:
    ranks = Ranks(rank, world, port)
    torch.set_num_threads(a.threads)
    blas_threads.limit_blas_threads(a.threads)
    os.makedirs(a.work, exist_ok=True)
    tokenizer = spm.SentencePieceProcessor(model_file=a.pieces)
    vocab_size = tokenizer.get_piece_size()

    last = os.path.join(a.work, "last.pt")
    ckpt = torch.load(last) if os.path.exists(last) else None
    start = None
    if ckpt is None and a.init:
        if os.path.isdir(a.init):
            m = warm_start.from_export(a.init)
            if a.deepen:
                m = warm_start.deepen(m, a.deepen)
            start = {"model": m.state_dict(), "hparams": m.hp, "schedule": {}, "step": 0,
                     "tdt_from": 0, "best_wer": None}
        else:
            start = snapshot.read(a.init)
        if start["hparams"] is None or vocab_size != snapshot.vocab_of(start["model"]):
            raise SystemExit(f"{a.init} does not fit the vocabulary {a.pieces}")
        if a.new_encoder:
            changes = json.loads(a.new_encoder)
            wrong = [k for k in changes if k not in warm_start.ENCODER_HPARAMS or k == "n_mels"]
            if wrong:
                raise SystemExit(f"--new-encoder: not an encoder hyper-parameter that can change: {wrong}")
            hp_new = {**start["hparams"], **changes}
            fresh = warm_start.with_new_encoder(start["model"], hp_new, vocab_size, a.seed)
            start = {"model": fresh.state_dict(), "hparams": hp_new, "schedule": {}, "step": 0,
                     "tdt_from": 0, "best_wer": None}
    base = ckpt or start
    hp = base["hparams"] if base else dict(DEFAULT_HPARAMS)
    sched = {**SCHEDULE, **(base["schedule"] if base else {}), **json.loads(a.schedule)}
    torch.manual_seed(a.seed)
    model = ModelSet(vocab_size, hp)
    params = list(model.parameters())
    opt = torch.optim.AdamW(params, lr=sched["peak_lr"], betas=(0.9, 0.98),
                            weight_decay=sched["weight_decay"], foreach=True)
    step, best, tdt_from = 0, None, None
    if base:
        missing, unexpected = model.load_state_dict(
            {k: v.float() for k, v in base["model"].items()}, strict=False)
        if unexpected or any(not k.startswith("ctc_head.") for k in missing):
            raise SystemExit(f"the starting weights do not fit the model: {missing} {unexpected}")
        if base.get("optimizer"):
            opt.load_state_dict(base["optimizer"])
        step, best, tdt_from = base["step"], base.get("best_wer"), base.get("tdt_from")
    if world > 1 and not (base and base.get("optimizer")):
        # A fresh head (or fresh weights) starts from each rank's own seed
        # otherwise: give every rank rank 0's.
        for p in params:
            ranks.dist.broadcast(p.data, 0)
    # Rank 0 draws exactly what a single-process run draws.
    rng = random.Random(a.seed * 7919 + step + 1_000_003 * rank)
    nrng = np.random.default_rng(a.seed * 104729 + step + 15_485_863 * rank)
    bank = augment.SoundBank()
    augmenter = augment.Augmenter(nrng, bank)
    teacher = load_teacher(sched["teacher"], vocab_size) if teacher_weight_at(step, sched) > 0 else None
    frozen = [p for m in (model.decoder, model.joint, model.ctc_head) for p in m.parameters()]

    train = data.ShardSet(a.data, tokenizer)
    heldout = data.ShardSet(a.heldout, tokenizer)
    log = open(os.path.join(a.work, "train.log"), "a", buffering=1) if ranks.lead else None

    def say(msg: str) -> None:
        if not ranks.lead:
            return
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")

    say(f"start at step {step}: {len(train.utterances)} training utterances, "
        f"{model.shipped_parameters() / 1e6:.2f} M shipped parameters, hparams {json.dumps(hp)}, "
        f"{len(bank)} non-speech sounds, {world} process(es) of {a.threads} thread(s)")

    def checkpoint(extra: dict | None = None) -> None:
        if not ranks.lead:
            return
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
    while step < a.steps:
        limit = max_seconds_at(step, sched)
        if step % 500 == 0 and step > 0:
            if train.refresh():
                stream_key = None
        strength = augment_strength(step, tdt_from, sched)
        share = sched["pause_share"] if strength > 0 else 0.0
        silent = sched["silent_share"] if tdt_from is not None else 0.0
        if (limit, share, silent) != stream_key:
            stream = data.batches(train.utterances, rng, limit, sched["batch_audio"], sched["max_batch"],
                                  share, silent_share=silent)
            stream_key = (limit, share, silent)
        batch = next(stream)
        waves = [augmenter(train.samples(u, bank), strength) for u in batch]
        audio, lengths = pad_batch(waves)
        tokens, tok_len = pad_tokens([u.tokens for u in batch])

        for g in opt.param_groups:
            g["lr"] = lr_at(step, sched)
        imitate = teacher_weight_at(step, sched)
        enc, enc_len, taught = encode(model, audio, lengths, nrng, strength, teacher if imitate > 0 else None,
                                      sched.get("encoder_bfloat16", False))
        if tdt_from is None and step >= sched["ctc_only_steps"]:
            tdt_from = step
            say(f"transducer loss joins at step {step}")
        loss, parts = losses(model, enc, enc_len, tokens, tok_len, step, tdt_from, sched)
        if taught is not None:
            imitation = imitation_loss(enc, taught, enc_len)
            loss = loss + imitate * imitation
            parts["teacher"] = imitation.item()
        opt.zero_grad(set_to_none=True)
        finite = bool(torch.isfinite(loss))
        if finite:
            loss.backward()
        # Every rank joins the averaging, a rank with a non-finite loss with zeros.
        if world > 1:
            if not finite:
                for p in params:
                    p.grad = None
            ranks.average_gradients(params)
        if step < sched.get("freeze_heads_until", 0):
            for p in frozen:
                p.grad = None
        if finite or world > 1:
            grad_norm = torch.nn.utils.clip_grad_norm_(params, 5.0)
            if torch.isfinite(grad_norm):
                opt.step()
        step += 1
        # One small sum per step: what was seen, and whether any rank must stop.
        seen = ranks.sum([float(lengths.sum()) / data.SAMPLE_RATE, float(len(batch)),
                          float(stop["now"]), float(resident_gb() > a.max_memory_gb)])
        audio_seen += seen[0]
        utts_seen += int(seen[1])
        for k, v in parts.items():
            agg.setdefault(k, []).append(v)

        if step % 10 == 0:
            el = time.time() - t0
            means = " ".join(f"{k} {np.mean(v):.3f}" for k, v in agg.items())
            say(f"step {step} {means} lr {lr_at(step, sched):.2e} max {limit:.0f}s aug {strength:.2f} "
                f"| {utts_seen / el:.1f} utt/s, {audio_seen / el:.1f}x real time, {resident_gb():.1f} GB")
            t0, audio_seen, utts_seen, agg = time.time(), 0.0, 0, {}
        if seen[2] > 0:
            break
        over = seen[3] > 0
        if step % sched["checkpoint_every"] == 0 or over:
            checkpoint()
            if over:
                say(f"stopping at step {step}: a process grew past {a.max_memory_gb:.1f} GB, "
                    f"restart to continue")
                ranks.close()
                return RESTART_STATUS
        if step % sched["eval_every"] == 0:
            if ranks.lead:
                r = evaluate(model, heldout, tokenizer, sched["eval_utterances"], bank)
                groups = ", ".join(f"{k} {100 * v:.1f}%" for k, v in r["groups"].items())
                say(f"eval step {step}: WER transducer {100 * r['wer_tdt']:.1f}%, CTC {100 * r['wer_ctc']:.1f}%, "
                    f"mean over synthesizers {100 * r['score']:.1f}% ({groups}); non-speech empty "
                    f"{100 * r['empty']:.0f}%")
                for ref, hyp in r["samples"]:
                    say(f"   ref: {ref}\n            hyp: {hyp}")
                aligned = tdt_from is None and r["wer_ctc"] < sched["align_wer"]
                if tdt_from is not None and (best is None or r["score"] < best):
                    best = r["score"]
                    save(os.path.join(a.work, "best.pt"), {"model": model.state_dict(), "step": step,
                                                           "hparams": hp, "vocab_size": vocab_size,
                                                           "wer": best})
            else:
                aligned = False
            # The decision to switch losses is rank 0's; every rank must take it.
            if tdt_from is None and ranks.sum([float(aligned)])[0] > 0:
                tdt_from = step
                say(f"encoder aligned: transducer loss joins at step {step}")
            t0, audio_seen, utts_seen = time.time(), 0.0, 0
    checkpoint()
    say(f"stopped at step {step}")
    ranks.close()
    return 0


if __name__ == "__main__":
    main()
