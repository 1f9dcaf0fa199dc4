#!/usr/bin/python3
"""Writes a starting corpus for every fuzz target into <folder>/<target>/.

Usage: fuzz/seeds.py <folder>

The seeds are valid inputs taken from the repository (the golden model
fixtures, the demo model's vocabulary) or made here (listings, request heads,
short audio files of every container libsndfile reads, written with sox), so
the fuzzers start from inputs that get deep into each parser.
"""

import json
import pathlib
import shutil
import struct
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def write(folder: pathlib.Path, name: str, data: bytes) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def model_descriptions(out: pathlib.Path) -> None:
    golden = ROOT / "engine" / "tests" / "runtime" / "golden"
    for model in sorted(list(golden.glob("cases/*")) + list(golden.glob("models*/*.mlmodelc"))):
        description = model / "model.json"
        weights = model / "coremldata.bin"
        if not description.is_file() or not weights.is_file() or weights.stat().st_size > (1 << 20):
            continue
        text = description.read_bytes()
        name = f"{model.parent.name}-{model.name}"
        write(out, name, struct.pack("<I", len(text)) + text + weights.read_bytes())


def vocabularies(out: pathlib.Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    shutil.copy(ROOT / "models" / "corvel-tdt-0.6b-v3" / "corvel_vocab.json", out / "demo.json")
    write(out, "object.json", json.dumps({"0": "a", "1": "\u2581b", "x": "c"}).encode())


def listings(out: pathlib.Path) -> None:
    root = [{"type": "directory", "path": "Decoder.mlmodelc"}, {"type": "file", "path": "corvel_vocab.json", "size": 9},
            {"type": "file", "path": "README.txt"}]
    decoder = [{"type": "file", "path": "Decoder.mlmodelc/coremldata.bin", "size": 64},
               {"type": "directory", "path": "Decoder.mlmodelc/weights"}]
    write(out, "root", b"\x00" + json.dumps(root).encode())
    write(out, "decoder", b"\x01" + json.dumps(decoder).encode())
    write(out, "html", b"\x00<!DOCTYPE html><html>rate limited</html>")


def requests(out: pathlib.Path) -> None:
    write(out, "listing", b"GET /api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main/Decoder.mlmodelc HTTP/1.1\r\n"
                          b"Host: 127.0.0.1:8080\r\nAccept-Encoding: deflate, gzip\r\n")
    write(out, "file", b"GET /Kelvane/corvel-tdt-0.6b-v3-coreml/resolve/main/with%20space.txt?x=1 HTTP/1.0\r\n"
                       b"Authorization: Bearer t\r\nContent-Length: 0\r\n")
    write(out, "head", b"HEAD / HTTP/1.1\r\n")


def audio(out: pathlib.Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, options in [("mono16.wav", ["-r", "16000", "-b", "16", "-c", "1"]),
                          ("stereo-float.wav", ["-r", "44100", "-e", "floating-point", "-b", "32", "-c", "2"]),
                          ("mono.flac", ["-r", "22050", "-c", "1"]), ("stereo.ogg", ["-r", "48000", "-c", "2"]),
                          ("mono.aiff", ["-r", "8000", "-c", "1"]), ("mono.au", ["-r", "11025", "-c", "1"])]:
        subprocess.run(["sox", "-n", *options, str(out / name), "synth", "0.05", "sine", "440"], check=True)


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    corpus = pathlib.Path(sys.argv[1])
    model_descriptions(corpus / "fuzz_model_description")
    vocabularies(corpus / "fuzz_vocabulary")
    listings(corpus / "fuzz_hub_listing")
    requests(corpus / "fuzz_http_request")
    audio(corpus / "fuzz_audio_file")


if __name__ == "__main__":
    main()
