"""A next-token model counted from token sequences, as an ONNX graph that
honours the server's model contract.

The graph reads the row's last two ids (the one before the last from its own
key/value history, which make_model.kv_nodes fills with the fed ids) and
returns the continuations counted after that pair, or after the last id alone
when the pair was seen too rarely.
"""

from collections import Counter, defaultdict

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import make_model

# Continuations kept per context: the decoder only looks at probabilities
# above 0.1, of which there are at most nine.
TOP = 8
# A pair seen fewer times than this says little; its last id decides alone.
MIN_PAIR_COUNT = 2
NO_ID = -1


def count(triples):
    """Continuation counts after each (previous, last) pair and after each last id alone."""
    pairs = defaultdict(Counter)
    singles = defaultdict(Counter)
    for previous, last, following in triples:
        pairs[(previous, last)][following] += 1
        singles[last][following] += 1
    return pairs, singles


def top_continuations(counter):
    total = sum(counter.values())
    best = sorted(counter.items(), key=lambda item: (-item[1], item[0]))[:TOP]
    ids = [token_id for token_id, _ in best] + [0] * (TOP - len(best))
    probabilities = [n / total for _, n in best] + [0.0] * (TOP - len(best))
    return ids, probabilities


def tables(pairs, singles, vocabulary_size):
    """Sparse rows: pair keys (previous * V + last), their continuations, and one row per last id."""
    keys, pair_ids, pair_probabilities = [], [], []
    for (previous, last), counter in sorted(pairs.items()):
        if previous == NO_ID or sum(counter.values()) < MIN_PAIR_COUNT:
            continue
        ids, probabilities = top_continuations(counter)
        keys.append(previous * vocabulary_size + last)
        pair_ids.append(ids)
        pair_probabilities.append(probabilities)
    single_ids = np.zeros((vocabulary_size, TOP), dtype=np.int64)
    single_probabilities = np.zeros((vocabulary_size, TOP), dtype=np.float32)
    for last, counter in singles.items():
        single_ids[last], single_probabilities[last] = top_continuations(counter)
    return (
        np.array(keys, dtype=np.int64),
        np.array(pair_ids, dtype=np.int64).reshape(-1, TOP),
        np.array(pair_probabilities, dtype=np.float32).reshape(-1, TOP),
        single_ids,
        single_probabilities,
    )


def _constants(arrays):
    return [numpy_helper.from_array(value, name) for name, value in arrays.items()]


def graph_bytes(pairs, singles, vocabulary_size):
    keys, pair_ids, pair_probabilities, single_ids, single_probabilities = tables(pairs, singles, vocabulary_size)
    if len(keys) == 0:  # ArgMax needs a column; this key matches no row's pair.
        keys = np.array([-vocabulary_size - 1], dtype=np.int64)
        pair_ids = np.zeros((1, TOP), dtype=np.int64)
        pair_probabilities = np.zeros((1, TOP), dtype=np.float32)
    node = helper.make_node
    nodes = make_model.kv_nodes() + [
        # The row's last id, and the one before it from the history (NO_ID when there is none).
        node("Slice", ["ids", "ng_minus_one", "ng_big", "ng_one"], ["ng_last"]),  # [rows, 1]
        node("Slice", ["present_0", "ng_zeros_5", "ng_ones_5", "ng_history_axes"], ["ng_history_5d"]),
        node("Shape", ["ids"], ["ng_ids_shape"]),
        node("Slice", ["ng_ids_shape", "ng_zero", "ng_one"], ["ng_rows"]),
        node("Concat", ["ng_rows", "ng_minus_one"], ["ng_rows_by_all"], axis=0),
        node("Reshape", ["ng_history_5d", "ng_rows_by_all"], ["ng_history"]),  # [rows, total]
        node("Mul", ["ng_last", "ng_zero_f"], ["ng_zeros_col"]),
        node("Add", ["ng_zeros_col", "ng_no_id_f"], ["ng_no_id_col"]),
        node("Concat", ["ng_no_id_col", "ng_history"], ["ng_padded"], axis=1),
        node("Slice", ["ng_padded", "ng_minus_two", "ng_minus_one", "ng_one"], ["ng_previous"]),  # [rows, 1]
        node("Cast", ["ng_last"], ["ng_last_int"], to=TensorProto.INT64),
        node("Cast", ["ng_previous"], ["ng_previous_int"], to=TensorProto.INT64),
        # Pair row: the key's position among the pair keys, if it is there.
        node("Mul", ["ng_previous_int", "ng_vocabulary"], ["ng_previous_scaled"]),
        node("Add", ["ng_previous_scaled", "ng_last_int"], ["ng_key"]),  # [rows, 1]
        node("Equal", ["ng_key", "ng_keys"], ["ng_matches"]),  # [rows, keys]
        node("Cast", ["ng_matches"], ["ng_matches_f"], to=TensorProto.FLOAT),
        node("ArgMax", ["ng_matches_f"], ["ng_pair_row"], axis=1, keepdims=1),  # [rows, 1]
        node("ReduceMax", ["ng_matches_f"], ["ng_found"], axes=[1], keepdims=1),  # [rows, 1]
        node("Sub", ["ng_one_f", "ng_found"], ["ng_not_found"]),
        node("Unsqueeze", ["ng_found", "ng_two"], ["ng_pair_weight"]),  # [rows, 1, 1]
        node("Unsqueeze", ["ng_not_found", "ng_two"], ["ng_single_weight"]),
        node("Gather", ["ng_pair_ids", "ng_pair_row"], ["ng_pair_top_ids"], axis=0),  # [rows, 1, TOP]
        node("Gather", ["ng_pair_probabilities", "ng_pair_row"], ["ng_pair_top_raw"], axis=0),
        node("Mul", ["ng_pair_top_raw", "ng_pair_weight"], ["ng_pair_top"]),
        node("Gather", ["ng_single_ids", "ng_last_int"], ["ng_single_top_ids"], axis=0),
        node("Gather", ["ng_single_probabilities", "ng_last_int"], ["ng_single_top_raw"], axis=0),
        node("Mul", ["ng_single_top_raw", "ng_single_weight"], ["ng_single_top"]),
        # Spread the chosen continuations over the vocabulary.
        node("Concat", ["ng_pair_top_ids", "ng_single_top_ids"], ["ng_top_ids"], axis=2),  # [rows, 1, 2 TOP]
        node("Concat", ["ng_pair_top", "ng_single_top"], ["ng_top"], axis=2),
        node("OneHot", ["ng_top_ids", "ng_vocabulary", "ng_off_on"], ["ng_top_hot"]),  # [rows, 1, 2 TOP, V]
        node("Unsqueeze", ["ng_top", "ng_three"], ["ng_top_column"]),  # [rows, 1, 2 TOP, 1]
        node("Mul", ["ng_top_hot", "ng_top_column"], ["ng_top_spread"]),
        node("ReduceSum", ["ng_top_spread", "ng_two"], ["probs"], keepdims=0),  # [rows, 1, V]
    ]
    constants = _constants(
        {
            "ng_zero": np.array([0], dtype=np.int64),
            "ng_one": np.array([1], dtype=np.int64),
            "ng_two": np.array([2], dtype=np.int64),
            "ng_three": np.array([3], dtype=np.int64),
            "ng_minus_one": np.array([-1], dtype=np.int64),
            "ng_minus_two": np.array([-2], dtype=np.int64),
            "ng_big": np.array([1 << 62], dtype=np.int64),
            "ng_zeros_5": np.zeros(5, dtype=np.int64),
            "ng_ones_5": np.array([1, 1 << 62, 1, 1 << 62, 1], dtype=np.int64),
            "ng_history_axes": np.arange(5, dtype=np.int64),
            "ng_zero_f": np.array(0.0, dtype=np.float32),
            "ng_one_f": np.array(1.0, dtype=np.float32),
            "ng_no_id_f": np.array(float(NO_ID), dtype=np.float32),
            "ng_vocabulary": np.array([vocabulary_size], dtype=np.int64),
            "ng_off_on": np.array([0.0, 1.0], dtype=np.float32),
            "ng_keys": keys,
            "ng_pair_ids": pair_ids,
            "ng_pair_probabilities": pair_probabilities,
            "ng_single_ids": single_ids,
            "ng_single_probabilities": single_probabilities,
        }
    )
    # The runtime warns, into the server's log, about constants no node reads.
    used = {name for n in nodes for name in n.input}
    constants = [c for c in make_model.kv_constants() if c.name in used] + constants
    graph = helper.make_graph(
        nodes,
        "vela_sample",
        [helper.make_tensor_value_info("ids", TensorProto.FLOAT, ["rows", "seq"])] + make_model.kv_inputs(),
        [helper.make_tensor_value_info("probs", TensorProto.FLOAT, ["rows", 1, vocabulary_size])]
        + make_model.kv_outputs(),
        constants,
    )
    return make_model.serialize(graph)
