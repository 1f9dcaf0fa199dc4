"""A compact, committable training state: the float weights in 16 bits, the
step count, the hyper-parameters and the schedule (the recipe). The optimizer
state is left out; training resumes from a snapshot with a fresh optimizer
(`train.py --init SNAPSHOT` on an empty work folder), which costs a few
hundred steps of warm-up at most.

    /usr/bin/python3 tools/train/snapshot.py --checkpoint D/run/last.pt --out tools/train/snapshot.pt
    /usr/bin/python3 tools/train/snapshot.py --show tools/train/snapshot.pt
"""

from __future__ import annotations

import argparse
import json
import os
import sys

import torch

FORMAT = "vesperly-demo-snapshot-1"


def write(checkpoint: dict, path: str, note: str = "") -> None:
    """Writes the snapshot of a training checkpoint (train.py's last.pt or best.pt)."""
    weights = {}
    for k, v in checkpoint["model"].items():
        # Counters stay exact; everything else is stored in half precision.
        weights[k] = v if not v.is_floating_point() else v.to(torch.float16)
    state = {
        "format": FORMAT,
        "model": weights,
        "step": checkpoint["step"],
        "hparams": checkpoint["hparams"],
        "schedule": checkpoint.get("schedule", {}),
        "tdt_from": checkpoint.get("tdt_from", 0),
        "best_wer": checkpoint.get("best_wer"),
        "note": note,
    }
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def read(path: str) -> dict:
    """A snapshot as train.py starts from it: float32 weights, step, recipe."""
    state = torch.load(path, map_location="cpu")
    if state.get("format") != FORMAT:
        raise ValueError(f"{path} is not a training snapshot")
    state["model"] = {k: (v.float() if v.is_floating_point() else v) for k, v in state["model"].items()}
    return state


def vocab_of(weights: dict) -> int:
    """The number of word pieces the weights were trained for."""
    return weights["decoder.embedding.weight"].shape[0] - 1


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", help="train.py checkpoint to snapshot")
    ap.add_argument("--out", help="snapshot file to write")
    ap.add_argument("--note", default="", help="free text kept in the snapshot (data, sitting)")
    ap.add_argument("--show", help="print what a snapshot holds")
    a = ap.parse_args()
    if a.show:
        s = read(a.show)
        params = sum(v.numel() for k, v in s["model"].items() if not k.startswith("ctc_head."))
        print(json.dumps({"step": s["step"], "hparams": s["hparams"], "tdt_from": s["tdt_from"],
                          "best_wer": s["best_wer"], "note": s["note"], "schedule": s["schedule"],
                          "parameters (without the CTC head)": params}, indent=2))
        return
    if not (a.checkpoint and a.out):
        ap.error("--checkpoint and --out, or --show")
    ckpt = torch.load(a.checkpoint, map_location="cpu")
    ckpt.setdefault("schedule", {})
    write(ckpt, a.out, a.note)
    print(f"step {ckpt['step']} -> {a.out} ({os.path.getsize(a.out) / 1e6:.1f} MB)")


if __name__ == "__main__":
    sys.exit(main())
