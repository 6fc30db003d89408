#!/usr/bin/python3
"""Writes vela.model files: a zlib stream holding the vocabulary maps, the merge
rules, the vocabulary set and an ONNX model.

Usage: make_model.py SPEC.json OUT_DIR     (writes OUT_DIR/vela.model)

SPEC is a JSON object:
  "tokens":      token strings; token i has id i. The default for the three
                 vocabulary fields below. Wherever a token string is expected,
                 {"hex": "..."} gives raw bytes instead (invalid UTF-8).
  "id_to_token": [[id, token], ...]   (entries in file order; repeats allowed)
  "token_to_id": [[token, id], ...]
  "bpe_codes":   [[first, second, rank], ...]
  "vocab":       [token, ...]
  "model":       the neural model, one of
      {"type": "bigram", "next": {TOKEN: {TOKEN: probability}}, "positions": P}
          probabilities of the next id given the last id of each row; rows
          that "next" does not name are all zero. Output 0 has P positions
          (default 1), each a copy of position 0.
      {"type": "raw", "hex": "..."}     arbitrary bytes in place of a model
  "file":        damage for tests of the loader:
      {"raw_record": true}         store the record without zlib
      {"trailing_hex": "..."}      bytes after the zlib stream
      {"record_suffix_hex": "..."} bytes after the record, inside the stream
      {"truncate_record": N}       keep only the first N bytes of the record

Run with /usr/bin/python3 (Debian's python3-onnx and python3-numpy).
"""

import json
import struct
import sys
import zlib
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LAYERS = 4
HEADS = 6
HEAD_SIZE = 64


def encode_string(text):
    # {"hex": "..."} stands for raw bytes, such as a string that is not UTF-8.
    data = bytes.fromhex(text["hex"]) if isinstance(text, dict) else text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def encode_record(id_to_token, token_to_id, bpe_codes, vocab, model_bytes):
    out = bytearray()
    out += struct.pack("<Q", len(id_to_token))
    for token_id, token in id_to_token:
        out += struct.pack("<i", token_id) + encode_string(token)
    out += struct.pack("<Q", len(token_to_id))
    for token, token_id in token_to_id:
        out += encode_string(token) + struct.pack("<i", token_id)
    out += struct.pack("<Q", len(bpe_codes))
    for first, second, rank in bpe_codes:
        out += encode_string(first) + encode_string(second) + struct.pack("<i", rank)
    out += struct.pack("<Q", len(vocab))
    for token in vocab:
        out += encode_string(token)
    out += struct.pack("<Q", len(model_bytes)) + model_bytes
    return bytes(out)


def kv_names(prefix):
    return [f"{prefix}_{layer}" for layer in range(LAYERS)]


def kv_inputs():
    return [
        helper.make_tensor_value_info(name, TensorProto.FLOAT, [2, "rows", HEADS, "past", HEAD_SIZE])
        for name in kv_names("past")
    ]


def kv_outputs():
    return [
        helper.make_tensor_value_info(name, TensorProto.FLOAT, [2, "rows", HEADS, "total", HEAD_SIZE])
        for name in kv_names("present")
    ]


def kv_nodes():
    """present_j = past_j extended along axis 3 by one slot per fed id, holding that id."""
    nodes = [
        helper.make_node("Unsqueeze", ["ids", "kv_axes"], ["ids_5d"]),  # [1, rows, 1, seq, 1]
        helper.make_node("Shape", ["ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "zero"], ["rows_1"]),
        helper.make_node("Gather", ["ids_shape", "one"], ["seq_1"]),
        helper.make_node("Concat", ["two", "rows_1", "six", "seq_1", "sixty_four"], ["kv_shape"], axis=0),
        helper.make_node("Expand", ["ids_5d", "kv_shape"], ["new_kv"]),
    ]
    for past, present in zip(kv_names("past"), kv_names("present")):
        nodes.append(helper.make_node("Concat", [past, "new_kv"], [present], axis=3))
    return nodes


def kv_constants():
    return [
        numpy_helper.from_array(np.array([0, 2, 4], dtype=np.int64), "kv_axes"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "two"),
        numpy_helper.from_array(np.array([HEADS], dtype=np.int64), "six"),
        numpy_helper.from_array(np.array([HEAD_SIZE], dtype=np.int64), "sixty_four"),
    ]


def bigram_model(tokens, spec):
    """Output 0 row r is table[last id of row r], repeated over `positions`."""
    index = {token: i for i, token in enumerate(tokens) if isinstance(token, str)}
    size = len(tokens)
    table = np.zeros((size, size), dtype=np.float32)
    for previous, following in spec.get("next", {}).items():
        for token, probability in following.items():
            table[index[previous], index[token]] = probability
    positions = int(spec.get("positions", 1))
    nodes = [
        helper.make_node("Slice", ["ids", "minus_one", "big", "one"], ["last"]),  # [rows, 1]
        helper.make_node("Cast", ["last"], ["last_int"], to=TensorProto.INT64),
        helper.make_node("Gather", ["table", "last_int"], ["probs_1"], axis=0),  # [rows, 1, V]
        helper.make_node("Tile", ["probs_1", "tile"], ["probs"]),
    ] + kv_nodes()
    constants = kv_constants() + [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "minus_one"),
        numpy_helper.from_array(np.array([1 << 62], dtype=np.int64), "big"),
        numpy_helper.from_array(np.array([1, positions, 1], dtype=np.int64), "tile"),
    ]
    graph = helper.make_graph(
        nodes,
        "vela_fixture",
        [helper.make_tensor_value_info("ids", TensorProto.FLOAT, ["rows", "seq"])] + kv_inputs(),
        [helper.make_tensor_value_info("probs", TensorProto.FLOAT, ["rows", positions, size])] + kv_outputs(),
        constants,
    )
    return serialize(graph)


def serialize(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model.SerializeToString()


def model_bytes(tokens, spec):
    kind = spec.get("type", "bigram")
    if kind == "bigram":
        return bigram_model(tokens, spec)
    if kind == "raw":
        return bytes.fromhex(spec.get("hex", ""))
    raise SystemExit(f"unknown model type {kind!r}")


def build(spec):
    tokens = spec.get("tokens", [])
    id_to_token = spec.get("id_to_token", [[i, t] for i, t in enumerate(tokens)])
    token_to_id = spec.get("token_to_id", [[t, i] for i, t in enumerate(tokens)])
    bpe_codes = spec.get("bpe_codes", [])
    vocab = spec.get("vocab", tokens)
    record = encode_record(id_to_token, token_to_id, bpe_codes, vocab, model_bytes(tokens, spec.get("model", {})))
    damage = spec.get("file", {})
    record += bytes.fromhex(damage.get("record_suffix_hex", ""))
    if "truncate_record" in damage:
        record = record[: damage["truncate_record"]]
    data = record if damage.get("raw_record") else zlib.compress(record)
    return data + bytes.fromhex(damage.get("trailing_hex", ""))


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    spec = json.loads(Path(argv[1]).read_text(encoding="utf-8"))
    out_dir = Path(argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "vela.model").write_bytes(build(spec))


if __name__ == "__main__":
    main(sys.argv)
