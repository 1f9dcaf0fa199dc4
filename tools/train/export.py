"""Exports a training checkpoint as a model set in the engine's cache layout:

    OUT/Preprocessor.mlmodelc  OUT/Encoder.mlmodelc  OUT/Decoder.mlmodelc
    OUT/JointDecisionv3.mlmodelc  OUT/corvel_vocab.json

The weight matrices are stored in 8 bits with per-row scales (--precision
float32 keeps them as they are).

    /usr/bin/python3 tools/train/export.py --checkpoint RUN/best.pt \\
        --pieces tools/train/pieces.model --out models/corvel-tdt-0.6b-v3
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys

import sentencepiece as spm
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snapshot  # noqa: E402
import vocab  # noqa: E402
from model_set import ModelSet  # noqa: E402
from tessarine_model import export_model_set  # noqa: E402

MODEL_DIRS = ["Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"]


def load(checkpoint: str) -> ModelSet:
    """The model of a train.py checkpoint or of a snapshot (snapshot.py)."""
    state = torch.load(checkpoint, map_location="cpu")
    if state.get("format") == snapshot.FORMAT:
        state = snapshot.read(checkpoint)
        state["vocab_size"] = snapshot.vocab_of(state["model"])
    model = ModelSet(state["vocab_size"], state["hparams"])
    model.load_state_dict(state["model"])
    model.eval()
    return model


def export(model: ModelSet, tokenizer: spm.SentencePieceProcessor, out: str, metadata: dict,
           precision: str = "int8") -> None:
    if tokenizer.get_piece_size() != model.vocab_size:
        raise ValueError(f"vocabulary has {tokenizer.get_piece_size()} pieces, the model {model.vocab_size}")
    os.makedirs(out, exist_ok=True)
    for name in MODEL_DIRS:
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)
    export_model_set(model.preprocessor, model.encoder, model.decoder, model.joint, out, metadata=metadata,
                     precision=precision)
    vocab.write_vocabulary(tokenizer, os.path.join(out, "corvel_vocab.json"))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--pieces", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--precision", default="int8", choices=["float32", "int8"],
                    help="storage of the weight matrices (int8: what the app's 8-bit encoder set holds)")
    a = ap.parse_args()
    model = load(a.checkpoint)
    step = torch.load(a.checkpoint, map_location="cpu").get("step")
    tokenizer = spm.SentencePieceProcessor(model_file=a.pieces)
    export(model, tokenizer, a.out, {
        "author": "Vesperly project, tools/train",
        "license": "same as the Vesperly source",
        "description": f"demo model trained on synthetic speech only (training step {step})",
    }, a.precision)
    total = 0
    for root, _, files in os.walk(a.out):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    print(f"exported step {step} to {a.out}: {total / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
