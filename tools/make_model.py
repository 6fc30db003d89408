#!/usr/bin/python3
"""Writes vela.model files: a zlib stream holding the vocabulary maps, the merge
rules, the vocabulary set and an ONNX model.

Usage: make_model.py DESCRIPTION.json OUT_DIR
Writes OUT_DIR/vela.model, and OUT_DIR/model.onnx with the model bytes alone.

DESCRIPTION is a JSON object:
  "tokens":      token strings; token i has id i. The default for the three
                 vocabulary fields below. Wherever a token string is expected,
                 {"hex": "..."} gives raw bytes instead (invalid UTF-8).
  "id_to_token": [[id, token], ...]   (entries in file order; repeats allowed)
  "token_to_id": [[token, id], ...]
  "bpe_codes":   [[first, second, rank], ...]
  "vocab":       [token, ...]
  "model":       the neural model, one of
      {"type": "bigram", "next": {TOKEN: {TOKEN: probability}}, "positions": P, "lag": N}
          probabilities of the next id given the id fed N positions back in
          each row (default 1: the last one; 2 reads the one before it from
          the model's own key/value history; "first": the first id the row
          was ever fed); rows that "next" does not name
          are all zero. Output 0 has P positions (default 1), each a copy of
          position 0.
      {"type": "past_length"}
          probability 1.0 for the id equal to the number of past positions
          fed to the run (at most the last id), 0.0 for every other id.
      {"type": "transformer", "seed": S}
          the benchmark model: embedding, 4 attention layers of 6 heads of 64
          with a feed-forward block, tied output projection and softmax.
          Each row also favours three ids hashed from its last id (0.4, 0.25,
          0.15), so that searches branch as with a trained model.
      {"type": "raw", "hex": "..."}     arbitrary bytes in place of a model
      Every model type but "raw" takes "break": one way to violate the
      decoder's tensor contract: "four_outputs", "flat_probabilities",
      "one_probability_row", "no_positions", "flat_key_values",
      "narrow_heads", "one_key_value_row".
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
        numpy_helper.from_array(np.array([3], dtype=np.int64), "three"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "minus_one"),
        numpy_helper.from_array(np.array([1 << 62], dtype=np.int64), "big"),
        numpy_helper.from_array(np.array([HEADS], dtype=np.int64), "six"),
        numpy_helper.from_array(np.array([HEAD_SIZE], dtype=np.int64), "sixty_four"),
    ]


def probability_output(positions, size):
    return helper.make_tensor_value_info("probs", TensorProto.FLOAT, ["rows", positions, size])


def fed_id_nodes(lag):
    """"key_int" [rows, 1]: the id fed `lag` positions back in each row, as int64;
    for any other `lag`, the id at the slice "lag_start":"lag_end" of the history."""
    if lag == 1:
        return [
            helper.make_node("Slice", ["ids", "minus_one", "big", "one"], ["key"]),  # [rows, 1]
            helper.make_node("Cast", ["key"], ["key_int"], to=TensorProto.INT64),
        ]
    # present_0 holds every fed id at [0, row, 0, position, 0].
    return [
        helper.make_node("Slice", ["present_0", "lag_start", "lag_end", "three"], ["lag_kv"]),
        helper.make_node("Slice", ["lag_kv", "zeros_3", "ones_3", "kv_axes"], ["lag_one"]),  # [1, rows, 1, 1, 1]
        helper.make_node("Reshape", ["lag_one", "rows_by_one"], ["key"]),
        helper.make_node("Cast", ["key"], ["key_int"], to=TensorProto.INT64),
    ]


def bigram_model(tokens, description):
    """Output 0 row r is table[id fed `lag` positions back in row r], repeated over `positions`."""
    index = {token: i for i, token in enumerate(tokens) if isinstance(token, str)}
    size = len(tokens)
    table = np.zeros((size, size), dtype=np.float32)
    for previous, following in description.get("next", {}).items():
        for token, probability in following.items():
            table[index[previous], index[token]] = probability
    positions = int(description.get("positions", 1))
    lag = description.get("lag", 1)
    # "first" keys the table on the first id the row was ever fed.
    start, end = (0, 1) if lag == "first" else (-int(lag), 1 - int(lag))
    nodes = kv_nodes() + fed_id_nodes(lag if lag == 1 else None) + [
        helper.make_node("Gather", ["table", "key_int"], ["probs_1"], axis=0),  # [rows, 1, V]
        helper.make_node("Tile", ["probs_1", "tile"], ["probs"]),
    ]
    constants = kv_constants() + [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.array([start], dtype=np.int64), "lag_start"),
        numpy_helper.from_array(np.array([end], dtype=np.int64), "lag_end"),
        numpy_helper.from_array(np.array([0, 0, 0], dtype=np.int64), "zeros_3"),
        numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "ones_3"),
        numpy_helper.from_array(np.array([-1, 1], dtype=np.int64), "rows_by_one"),
        numpy_helper.from_array(np.array([1, positions, 1], dtype=np.int64), "tile"),
    ]
    return nodes, constants, probability_output(positions, size)


def past_length_model(tokens, description):
    size = len(tokens)
    nodes = kv_nodes() + [
        helper.make_node("Shape", ["past_0"], ["past_shape"]),
        helper.make_node("Gather", ["past_shape", "three"], ["past_length"]),
        helper.make_node("Min", ["past_length", "last_id"], ["chosen"]),
        helper.make_node("Equal", ["all_ids", "chosen"], ["is_chosen"]),  # [V]
        helper.make_node("Cast", ["is_chosen"], ["one_hot"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["rows_1", "one", "vocabulary"], ["probs_shape"], axis=0),
        helper.make_node("Expand", ["one_hot", "probs_shape"], ["probs"]),
    ]
    constants = kv_constants() + [
        numpy_helper.from_array(np.array([size - 1], dtype=np.int64), "last_id"),
        numpy_helper.from_array(np.arange(size, dtype=np.int64), "all_ids"),
        numpy_helper.from_array(np.array([size], dtype=np.int64), "vocabulary"),
    ]
    return nodes, constants, probability_output(1, size)


def transformer_model(tokens, description):
    size = len(tokens)
    width = HEADS * HEAD_SIZE
    rng = np.random.default_rng(int(description.get("seed", 0)))

    def weights(name, shape):
        return numpy_helper.from_array(rng.normal(0.0, 0.05, shape).astype(np.float32), name)

    constants = kv_constants() + [
        weights("embedding", (size, width)),
        numpy_helper.from_array(np.array([0, 0, HEADS, HEAD_SIZE], dtype=np.int64), "split_heads"),
        numpy_helper.from_array(np.array([0, 0, width], dtype=np.int64), "join_heads"),
        numpy_helper.from_array(np.array(HEAD_SIZE**-0.5, dtype=np.float32), "attention_scale"),
        numpy_helper.from_array(np.array([[7, 31, 101]], dtype=np.int64), "hash_factor"),
        numpy_helper.from_array(np.array([[3, 17, 59]], dtype=np.int64), "hash_offset"),
        numpy_helper.from_array(np.array([size], dtype=np.int64), "vocabulary"),
        numpy_helper.from_array(np.array([0.0, 1.0], dtype=np.float32), "off_on"),
        numpy_helper.from_array(np.array([[[0.4], [0.25], [0.15]]], dtype=np.float32), "favour"),
        numpy_helper.from_array(np.array(0.2, dtype=np.float32), "model_share"),
    ]
    nodes = [
        helper.make_node("Cast", ["ids"], ["ids_int"], to=TensorProto.INT64),
        helper.make_node("Gather", ["embedding", "ids_int"], ["x_0"], axis=0),  # [rows, seq, width]
    ]

    def heads(source, name):
        return [
            helper.make_node("Reshape", [source, "split_heads"], [name + "_split"]),
            helper.make_node("Transpose", [name + "_split"], [name], perm=[0, 2, 1, 3]),  # [rows, 6, seq, 64]
        ]

    for layer in range(LAYERS):
        x, out, p = f"x_{layer}", f"x_{layer + 1}", f"l{layer}_"
        for part in ("q", "k", "v", "o"):
            constants.append(weights(p + "w" + part, (width, width)))
        constants += [weights(p + "w_up", (width, 4 * width)), weights(p + "w_down", (4 * width, width))]
        nodes += [helper.make_node("MatMul", [x, p + "w" + part], [p + part + "_flat"]) for part in "qkv"]
        nodes += heads(p + "q_flat", p + "q") + heads(p + "k_flat", p + "k") + heads(p + "v_flat", p + "v")
        nodes += [
            helper.make_node("Unsqueeze", [p + "k", "zero"], [p + "k5"]),
            helper.make_node("Unsqueeze", [p + "v", "zero"], [p + "v5"]),
            helper.make_node("Concat", [p + "k5", p + "v5"], [p + "new_kv"], axis=0),
            helper.make_node("Concat", [f"past_{layer}", p + "new_kv"], [f"present_{layer}"], axis=3),
            helper.make_node("Gather", [f"present_{layer}", "zero_scalar"], [p + "keys"], axis=0),
            helper.make_node("Gather", [f"present_{layer}", "one_scalar"], [p + "values"], axis=0),
            helper.make_node("Transpose", [p + "keys"], [p + "keys_t"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", [p + "q", p + "keys_t"], [p + "logits"]),
            helper.make_node("Mul", [p + "logits", "attention_scale"], [p + "scaled"]),
            helper.make_node("Softmax", [p + "scaled"], [p + "attention"], axis=-1),
            helper.make_node("MatMul", [p + "attention", p + "values"], [p + "mixed"]),
            helper.make_node("Transpose", [p + "mixed"], [p + "mixed_t"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "mixed_t", "join_heads"], [p + "joined"]),
            helper.make_node("MatMul", [p + "joined", p + "wo"], [p + "attended"]),
            helper.make_node("Add", [x, p + "attended"], [p + "mid"]),
            helper.make_node("MatMul", [p + "mid", p + "w_up"], [p + "up"]),
            helper.make_node("Relu", [p + "up"], [p + "active"]),
            helper.make_node("MatMul", [p + "active", p + "w_down"], [p + "down"]),
            helper.make_node("Add", [p + "mid", p + "down"], [out]),
        ]
    nodes += [
        helper.make_node("Slice", [f"x_{LAYERS}", "minus_one", "big", "one"], ["last_x"]),  # [rows, 1, width]
        helper.make_node("Transpose", ["embedding"], ["unembedding"], perm=[1, 0]),
        helper.make_node("MatMul", ["last_x", "unembedding"], ["vocabulary_logits"]),
        helper.make_node("Softmax", ["vocabulary_logits"], ["model_probs"], axis=-1),
        helper.make_node("Mul", ["model_probs", "model_share"], ["model_part"]),
        helper.make_node("Slice", ["ids_int", "minus_one", "big", "one"], ["last_id"]),  # [rows, 1]
        helper.make_node("Mul", ["last_id", "hash_factor"], ["hashed"]),
        helper.make_node("Add", ["hashed", "hash_offset"], ["shifted"]),
        helper.make_node("Mod", ["shifted", "vocabulary"], ["favoured_ids"]),  # [rows, 3]
        helper.make_node("OneHot", ["favoured_ids", "vocabulary", "off_on"], ["favoured_hot"]),  # [rows, 3, V]
        helper.make_node("Mul", ["favoured_hot", "favour"], ["favoured_weighted"]),
        helper.make_node("ReduceSum", ["favoured_weighted", "one"], ["favoured"], keepdims=1),  # [rows, 1, V]
        helper.make_node("Add", ["favoured", "model_part"], ["probs"]),
    ]
    constants += [
        numpy_helper.from_array(np.array(0, dtype=np.int64), "zero_scalar"),
        numpy_helper.from_array(np.array(1, dtype=np.int64), "one_scalar"),
    ]
    return nodes, constants, probability_output(1, size)


BUILDERS = {"bigram": bigram_model, "past_length": past_length_model, "transformer": transformer_model}


def break_contract(nodes, constants, outputs, kind):
    """Rewires one output so that it violates the decoder's tensor contract."""
    if kind == "four_outputs":
        return outputs[:4]
    rewrites = {
        "flat_probabilities": ("probs", "Reshape", ["rows_and_rest"]),
        "one_probability_row": ("probs", "Slice", ["zero", "one", "zero"]),
        "no_positions": ("probs", "Slice", ["zero", "zero", "one"]),
        "flat_key_values": ("present_0", "Reshape", ["kv_rank_4"]),
        "narrow_heads": ("present_0", "Slice", ["zero", "half_head", "four"]),
        "one_key_value_row": ("present_0", "Slice", ["zero", "one", "one"]),
    }
    if kind not in rewrites:
        raise SystemExit(f"unknown contract break {kind!r}")
    name, op, extra = rewrites[kind]
    for node in nodes:
        node.output[:] = [name + "_whole" if out == name else out for out in node.output]
        node.input[:] = [name + "_whole" if value == name else value for value in node.input]
    nodes.append(helper.make_node(op, [name + "_whole"] + extra, [name]))
    constants += [
        numpy_helper.from_array(np.array([0, -1], dtype=np.int64), "rows_and_rest"),
        numpy_helper.from_array(np.array([2, 0, HEADS, -1], dtype=np.int64), "kv_rank_4"),
        numpy_helper.from_array(np.array([HEAD_SIZE // 2], dtype=np.int64), "half_head"),
        numpy_helper.from_array(np.array([4], dtype=np.int64), "four"),
    ]
    ranks = {"flat_probabilities": 2, "flat_key_values": 4}
    broken = []
    for output in outputs:
        rank = ranks.get(kind, 0) if output.name == name else 0
        rank = rank or len(output.type.tensor_type.shape.dim)
        dims = [f"{output.name}_{i}" for i in range(rank)]
        broken.append(helper.make_tensor_value_info(output.name, TensorProto.FLOAT, dims))
    return broken


def neural_model(tokens, description, builder):
    nodes, constants, probabilities = builder(tokens, description)
    outputs = [probabilities] + kv_outputs()
    if "break" in description:
        outputs = break_contract(nodes, constants, outputs, description["break"])
    # The runtime warns, into the server's log, about constants no node reads.
    used = {name for node in nodes for name in node.input}
    constants = [constant for constant in constants if constant.name in used]
    graph = helper.make_graph(
        nodes,
        "vela_fixture",
        [helper.make_tensor_value_info("ids", TensorProto.FLOAT, ["rows", "seq"])] + kv_inputs(),
        outputs,
        constants,
    )
    return serialize(graph)


def serialize(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model.SerializeToString()


def model_bytes(tokens, description):
    kind = description.get("type", "bigram")
    if kind in BUILDERS:
        return neural_model(tokens, description, BUILDERS[kind])
    if kind == "raw":
        return bytes.fromhex(description.get("hex", ""))
    raise SystemExit(f"unknown model type {kind!r}")


def build(description):
    """Returns the bytes of vela.model and those of the model alone."""
    tokens = description.get("tokens", [])
    id_to_token = description.get("id_to_token", [[i, t] for i, t in enumerate(tokens)])
    token_to_id = description.get("token_to_id", [[t, i] for i, t in enumerate(tokens)])
    bpe_codes = description.get("bpe_codes", [])
    vocab = description.get("vocab", tokens)
    model = model_bytes(tokens, description.get("model", {}))
    record = encode_record(id_to_token, token_to_id, bpe_codes, vocab, model)
    damage = description.get("file", {})
    record += bytes.fromhex(damage.get("record_suffix_hex", ""))
    if "truncate_record" in damage:
        record = record[: damage["truncate_record"]]
    data = record if damage.get("raw_record") else zlib.compress(record)
    return data + bytes.fromhex(damage.get("trailing_hex", "")), model


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    description = json.loads(Path(argv[1]).read_text(encoding="utf-8"))
    out_dir = Path(argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    model_file, model = build(description)
    (out_dir / "vela.model").write_bytes(model_file)
    (out_dir / "model.onnx").write_bytes(model)


if __name__ == "__main__":
    main(sys.argv)
