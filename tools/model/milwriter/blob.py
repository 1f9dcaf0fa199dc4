"""Blob storage (`weights/weight.bin`), version 2, as the converters write it.

Layout, all little-endian:
  - storage header, 64 bytes: uint32 count (blobs in the file), uint32 version = 2,
    then 56 zero bytes;
  - per blob, at the next 64-byte boundary: metadata, 64 bytes: uint32 sentinel
    0xDEADBEEF, uint32 data type, uint64 size in bytes, uint64 offset of the
    data (always metadata offset + 64), uint64 padding_size_in_bits (unused bits
    of the last byte of a sub-byte blob, else 0), then four reserved uint64 = 0;
  - the data right after its metadata, then zero padding up to the next 64-byte
    boundary before the following metadata (none after the last blob).

A program refers to a blob by the offset of its *metadata*:
BLOBFILE(path = "@model_path/weights/weight.bin", offset = <metadata offset>).

Sub-byte types (int4, uint1..uint6) are packed in row-major order, each value's
lowest bit first: element i occupies bits [i*b, (i+1)*b) of the byte stream, bit
0 being the least significant bit of byte 0.
"""

import struct

import numpy as np

from .values import element

ALIGNMENT = 64
SENTINEL = 0xDEADBEEF
VERSION = 2


def pack_bits(values: np.ndarray, bits: int) -> bytes:
    """Packs unsigned `bits`-wide fields (values already masked to `bits`), lowest bit first."""
    flat = np.asarray(values).astype(np.uint64).reshape(-1) & np.uint64((1 << bits) - 1)
    if bits == 8:
        return flat.astype(np.uint8).tobytes()
    # Spread every value over its bits, then let numpy pack them little-bit-first.
    bit_planes = ((flat[:, None] >> np.arange(bits, dtype=np.uint64)[None, :]) & np.uint64(1)).astype(np.uint8)
    return np.packbits(bit_planes.reshape(-1), bitorder="little").tobytes()


def unpack_bits(data: bytes, bits: int, count: int, signed: bool = False) -> np.ndarray:
    raw = np.unpackbits(np.frombuffer(data, dtype=np.uint8), bitorder="little")[: count * bits]
    fields = (raw.reshape(count, bits).astype(np.int64) << np.arange(bits, dtype=np.int64)[None, :]).sum(axis=1)
    if signed:
        fields = np.where(fields >= 1 << (bits - 1), fields - (1 << bits), fields)
    return fields


class BlobWriter:
    """Writes one weight file blob by blob; `add` returns the offset the program names."""

    def __init__(self, path: str):
        self._file = open(path, "w+b")
        self._count = 0
        self._write_header()
        self._end = ALIGNMENT

    def _write_header(self):
        self._file.seek(0)
        self._file.write(struct.pack("<II", self._count, VERSION) + bytes(56))

    def add(self, dtype: str, values: np.ndarray) -> int:
        t = element(dtype)
        if t.blob_code is None:
            raise ValueError(f"{dtype} values cannot be stored in blob storage")
        values = np.asarray(values)
        count = values.size
        if t.bits < 8:
            data = pack_bits(values.astype(np.int64), t.bits)
            padding_bits = (8 - (count * t.bits) % 8) % 8
        else:
            data = np.ascontiguousarray(values, dtype=np.dtype(t.numpy).newbyteorder("<")).tobytes()
            padding_bits = 0
        metadata_offset = -(-self._end // ALIGNMENT) * ALIGNMENT
        data_offset = metadata_offset + ALIGNMENT
        metadata = struct.pack("<IIQQQ", SENTINEL, t.blob_code, len(data), data_offset, padding_bits) + bytes(32)
        self._file.seek(self._end)
        self._file.write(bytes(metadata_offset - self._end))
        self._file.write(metadata)
        self._file.write(data)
        self._end = data_offset + len(data)
        self._count += 1
        return metadata_offset

    def close(self):
        if self._file.closed:
            return
        self._write_header()
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
