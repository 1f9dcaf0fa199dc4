"""Builds the word-piece vocabulary from the training text and writes it as
`corvel_vocab.json` (a JSON object from decimal token id to piece; word starts
carry U+2581, as the engine's token-to-text step expects).

    /usr/bin/python3 tools/train/vocab.py --out DIR [--size 256]

Writes DIR/pieces.model (for the training scripts) and DIR/corvel_vocab.json.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import random
import sys

import sentencepiece as spm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

WORD_MARK = "\u2581"


def training_text() -> list[str]:
    d = corpus.Dictionary()
    train, _ = corpus.split_sentences(d)
    rng = random.Random(7)
    words = corpus.word_vocabulary(d)
    extra = [corpus.word_list_sentence(rng, d, words) for _ in range(len(train) // 6)]
    return train + extra


def build(out_dir: str, size: int) -> spm.SentencePieceProcessor:
    os.makedirs(out_dir, exist_ok=True)
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(training_text()),
        model_writer=model,
        vocab_size=size,
        model_type="unigram",
        character_coverage=1.0,
        # No sentence markers: the transducer has its own blank, and id 0 is
        # the unknown piece, which the closed alphabet never produces.
        bos_id=-1, eos_id=-1, unk_id=0, pad_id=-1,
        user_defined_symbols=[".", ",", "?"],
        split_digits=True,
        num_threads=1,
        minloglevel=2,
    )
    with open(os.path.join(out_dir, "pieces.model"), "wb") as f:
        f.write(model.getvalue())
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    write_vocabulary(sp, os.path.join(out_dir, "corvel_vocab.json"))
    return sp


def write_vocabulary(sp: spm.SentencePieceProcessor, path: str) -> None:
    table = {str(i): sp.id_to_piece(i) for i in range(sp.get_piece_size())}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=0)
        f.write("\n")


def pieces_to_text(pieces: list[str]) -> str:
    """The engine's rule: concatenate, turn word marks into spaces, trim."""
    return "".join(pieces).replace(WORD_MARK, " ").strip(" \t")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", type=int, default=256)
    a = ap.parse_args()
    sp = build(a.out, a.size)
    text = training_text()
    n_tokens = sum(len(sp.encode(t)) for t in text)
    n_words = sum(len(t.split()) for t in text)
    bad = [t for t in text[:2000] if pieces_to_text(sp.encode(t, out_type=str)) != t]
    print(f"{sp.get_piece_size()} pieces, {n_tokens / n_words:.2f} tokens per word, "
          f"{len(bad)} of 2000 sentences do not round-trip")
    for t in bad[:5]:
        print("  ", t, "->", pieces_to_text(sp.encode(t, out_type=str)))


if __name__ == "__main__":
    main()
