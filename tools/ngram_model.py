"""A next-token model counted from token sequences, as an ONNX graph that
honours the server's model contract.

For each row the graph looks at the last ORDER - 1 ids (the earlier ones come
from the row's own key/value history, which make_model.kv_nodes fills with
the fed ids) and returns the continuations counted after the longest of its
trailing contexts that was seen often enough, down to the last id alone.
"""

from collections import Counter, defaultdict

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import make_model

# The next id is predicted from at most the last three.
ORDER = 4
# Continuations kept per context: the decoder only looks at probabilities
# above 0.1, of which there are at most nine.
TOP = 8
# A context of two ids or more seen fewer times than this says little; a
# shorter one decides instead.
MIN_CONTEXT_COUNT = 2
# Stands before the first id of a text, where a context reaches beyond it.
NO_ID = -1
BIG = 1 << 62


def count(examples):
    """Continuation counts: for each context length c from 1 to ORDER - 1, a map
    from the last c ids to a Counter of the ids that followed them.

    `examples` are pairs (context, following): context holds the ORDER - 1 ids
    before `following`, NO_ID where the text had none.
    """
    counts = {c: defaultdict(Counter) for c in range(1, ORDER)}
    for context, following in examples:
        for c in range(1, ORDER):
            window = tuple(context[-c:])
            if NO_ID not in window:
                counts[c][window][following] += 1
    return counts


def top_continuations(counter):
    total = sum(counter.values())
    best = sorted(counter.items(), key=lambda item: (-item[1], item[0]))[:TOP]
    ids = [token_id for token_id, _ in best] + [0] * (TOP - len(best))
    probabilities = [n / total for _, n in best] + [0.0] * (TOP - len(best))
    return ids, probabilities


def context_key(window, vocabulary_size):
    """The window's ids as the digits of one number in base V; negative when it starts with NO_ID."""
    key = 0
    for token_id in window:
        key = key * vocabulary_size + token_id
    return key


def context_table(counters, vocabulary_size):
    """Keys of the contexts seen often enough, with their top continuations."""
    keys, ids, probabilities = [], [], []
    for window, counter in sorted(counters.items()):
        if sum(counter.values()) < MIN_CONTEXT_COUNT:
            continue
        keys.append(context_key(window, vocabulary_size))
        top_ids, top_probabilities = top_continuations(counter)
        ids.append(top_ids)
        probabilities.append(top_probabilities)
    if not keys:  # ArgMax needs a column; a negative key matches no context.
        return np.array([NO_ID], dtype=np.int64), np.zeros((1, TOP), np.int64), np.zeros((1, TOP), np.float32)
    return np.array(keys, dtype=np.int64), np.array(ids, dtype=np.int64), np.array(probabilities, dtype=np.float32)


def last_id_table(counters, vocabulary_size):
    ids = np.zeros((vocabulary_size, TOP), dtype=np.int64)
    probabilities = np.zeros((vocabulary_size, TOP), dtype=np.float32)
    for (last,), counter in counters.items():
        ids[last], probabilities[last] = top_continuations(counter)
    return ids, probabilities


def constant(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def history_nodes():
    """"ng_context" [rows, ORDER - 1]: each row's last ids, oldest first, NO_ID before the first."""
    node = helper.make_node
    nodes = [
        node("Slice", ["ids", "ng_minus_one", "ng_big", "ng_one"], ["ng_last"]),  # [rows, 1]
        # present_0[0, row, 0, position, 0] holds every id fed to the row.
        node("Slice", ["present_0", "ng_zeros_5", "ng_history_ends", "ng_axes_5"], ["ng_history_5d"]),
        node("Shape", ["ids"], ["ng_ids_shape"]),
        node("Slice", ["ng_ids_shape", "ng_zero", "ng_one"], ["ng_rows"]),
        node("Concat", ["ng_rows", "ng_minus_one"], ["ng_rows_by_all"], axis=0),
        node("Reshape", ["ng_history_5d", "ng_rows_by_all"], ["ng_history"]),  # [rows, total]
        node("Mul", ["ng_last", "ng_zero_f"], ["ng_zero_column"]),
        node("Add", ["ng_zero_column", "ng_no_id_f"], ["ng_no_id_column"]),
        node("Tile", ["ng_no_id_column", "ng_padding_repeats"], ["ng_padding"]),  # [rows, ORDER - 2]
        node("Concat", ["ng_padding", "ng_history"], ["ng_padded"], axis=1),
        node("Slice", ["ng_padded", "ng_context_start", "ng_big", "ng_one"], ["ng_context_f"]),
        node("Cast", ["ng_context_f"], ["ng_context"], to=TensorProto.INT64),
    ]
    constants = [
        constant("ng_zero", np.array([0], np.int64)),
        constant("ng_one", np.array([1], np.int64)),
        constant("ng_two", np.array([2], np.int64)),
        constant("ng_three", np.array([3], np.int64)),
        constant("ng_minus_one", np.array([-1], np.int64)),
        constant("ng_big", np.array([BIG], np.int64)),
        constant("ng_zeros_5", np.zeros(5, np.int64)),
        constant("ng_history_ends", np.array([1, BIG, 1, BIG, 1], np.int64)),
        constant("ng_axes_5", np.arange(5, dtype=np.int64)),
        constant("ng_zero_f", np.array(0.0, np.float32)),
        constant("ng_one_f", np.array(1.0, np.float32)),
        constant("ng_no_id_f", np.array(float(NO_ID), np.float32)),
        constant("ng_padding_repeats", np.array([1, ORDER - 2], np.int64)),
        constant("ng_context_start", np.array([-(ORDER - 1)], np.int64)),
    ]
    return nodes, constants


def context_nodes(length, table, vocabulary_size, weight_left):
    """Top continuations after the last `length` ids, weighted by whether that context is known and
    no longer one was; returns the nodes, the constants, the names of the ids and of the weighted
    probabilities, and the name of the weight left for shorter contexts."""
    keys, ids, probabilities = table
    p = f"ng{length}_"
    node = helper.make_node
    nodes = [
        node("Slice", ["ng_context", p + "start", "ng_big", "ng_one"], [p + "window"]),  # [rows, length]
        node("Mul", [p + "window", p + "place_values"], [p + "digits"]),
        node("ReduceSum", [p + "digits", "ng_one"], [p + "key"], keepdims=1),  # [rows, 1]
        node("Equal", [p + "key", p + "keys"], [p + "matches"]),  # [rows, keys]
        node("Cast", [p + "matches"], [p + "matches_f"], to=TensorProto.FLOAT),
        node("ArgMax", [p + "matches_f"], [p + "row"], axis=1, keepdims=1),  # [rows, 1]
        node("ReduceMax", [p + "matches_f"], [p + "found"], axes=[1], keepdims=1),
        node("Mul", [p + "found", weight_left], [p + "weight"]),
        node("Sub", [weight_left, p + "weight"], [p + "weight_left"]),
        node("Unsqueeze", [p + "weight", "ng_two"], [p + "weight_3d"]),  # [rows, 1, 1]
        node("Gather", [p + "ids", p + "row"], [p + "top_ids"], axis=0),  # [rows, 1, TOP]
        node("Gather", [p + "probabilities", p + "row"], [p + "top_raw"], axis=0),
        node("Mul", [p + "top_raw", p + "weight_3d"], [p + "top"]),
    ]
    place_values = [vocabulary_size ** (length - 1 - i) for i in range(length)]
    constants = [
        constant(p + "start", np.array([-length], np.int64)),
        constant(p + "place_values", np.array(place_values, np.int64)),
        constant(p + "keys", keys),
        constant(p + "ids", ids),
        constant(p + "probabilities", probabilities),
    ]
    return nodes, constants, (p + "top_ids", p + "top"), p + "weight_left"


def last_id_nodes(table, weight_left):
    ids, probabilities = table
    node = helper.make_node
    nodes = [
        node("Cast", ["ng_last"], ["ng_last_int"], to=TensorProto.INT64),
        node("Unsqueeze", [weight_left, "ng_two"], ["ng1_weight_3d"]),
        node("Gather", ["ng1_ids", "ng_last_int"], ["ng1_top_ids"], axis=0),  # [rows, 1, TOP]
        node("Gather", ["ng1_probabilities", "ng_last_int"], ["ng1_top_raw"], axis=0),
        node("Mul", ["ng1_top_raw", "ng1_weight_3d"], ["ng1_top"]),
    ]
    constants = [constant("ng1_ids", ids), constant("ng1_probabilities", probabilities)]
    return nodes, constants, ("ng1_top_ids", "ng1_top")


def spread_nodes(tops, vocabulary_size):
    """"probs" [rows, 1, V]: the chosen continuations spread over the vocabulary."""
    node = helper.make_node
    nodes = [
        node("Concat", [ids for ids, _ in tops], ["ng_top_ids"], axis=2),  # [rows, 1, levels * TOP]
        node("Concat", [probabilities for _, probabilities in tops], ["ng_top"], axis=2),
        node("OneHot", ["ng_top_ids", "ng_vocabulary", "ng_off_on"], ["ng_top_hot"]),  # [..., V]
        node("Unsqueeze", ["ng_top", "ng_three"], ["ng_top_column"]),
        node("Mul", ["ng_top_hot", "ng_top_column"], ["ng_top_spread"]),
        node("ReduceSum", ["ng_top_spread", "ng_two"], ["probs"], keepdims=0),
    ]
    constants = [
        constant("ng_vocabulary", np.array([vocabulary_size], np.int64)),
        constant("ng_off_on", np.array([0.0, 1.0], np.float32)),
    ]
    return nodes, constants


def graph_bytes(counts, vocabulary_size):
    nodes, constants = history_nodes()
    tops = []
    weight_left = "ng_one_f"
    for length in range(ORDER - 1, 1, -1):
        table = context_table(counts[length], vocabulary_size)
        more_nodes, more_constants, top, weight_left = context_nodes(length, table, vocabulary_size, weight_left)
        nodes += more_nodes
        constants += more_constants
        tops.append(top)
    more_nodes, more_constants, top = last_id_nodes(last_id_table(counts[1], vocabulary_size), weight_left)
    nodes += more_nodes
    constants += more_constants
    tops.append(top)
    more_nodes, more_constants = spread_nodes(tops, vocabulary_size)
    nodes = make_model.kv_nodes() + nodes + more_nodes
    constants += more_constants
    # The runtime warns, into the server's log, about constants no node reads.
    used = {name for n in nodes for name in n.input}
    constants = [c for c in make_model.kv_constants() + constants if c.name in used]
    graph = helper.make_graph(
        nodes,
        "vela_sample",
        [helper.make_tensor_value_info("ids", TensorProto.FLOAT, ["rows", "seq"])] + make_model.kv_inputs(),
        [helper.make_tensor_value_info("probs", TensorProto.FLOAT, ["rows", 1, vocabulary_size])]
        + make_model.kv_outputs(),
        constants,
    )
    return make_model.serialize(graph)
