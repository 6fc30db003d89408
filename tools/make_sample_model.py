#!/usr/bin/python3
"""Writes the demo's sample vela.model, learned from a directory of Java files.

Usage: make_sample_model.py CORPUS_DIR OUT_DIR TOKENIZE_FILES

The merge rules and the vocabulary come from the corpus's words; the model's
next-token probabilities are counted on the tokens that the server's own
tokenizer makes of the corpus. TOKENIZE_FILES is the built tools/tokenize_files
that runs that tokenizer.

Run with /usr/bin/python3 (Debian's python3-onnx and python3-numpy).
"""

import json
import subprocess
import sys
import tempfile
import zlib
from collections import Counter
from pathlib import Path

import java_bpe
import make_model
import ngram_model

MAX_MERGES = 2000
MIN_MERGE_COUNT = 2

# The tokenizer writes a string literal as two quote tokens, but the decoder
# never repeats one of the last two tokens it wrote, so the model writes a
# whole literal as one token, which decoding turns back into two quotes.
LITERALS = {
    '"': "[STR1]",
    java_bpe.SPACE + '"': java_bpe.SPACE + "[STR1]",
    "'": "[STR2]",
    java_bpe.SPACE + "'": java_bpe.SPACE + "[STR2]",
}
LITERAL_TOKENS = set(LITERALS.values())


def write_model(out_dir, tokens, bpe_codes, model):
    out_dir.mkdir(parents=True, exist_ok=True)
    pairs = list(enumerate(tokens))
    record = make_model.encode_record(pairs, [[t, i] for i, t in pairs], bpe_codes, tokens, model)
    (out_dir / "vela.model").write_bytes(zlib.compress(record))


def tokenize(tool, model_dir, files):
    result = subprocess.run(
        [str(tool), str(model_dir)] + [str(f) for f in files], check=True, capture_output=True, text=True
    )
    return [json.loads(line) for line in result.stdout.splitlines()]


def join_literals(tokens):
    """The tokens with each literal's two quotes as one token, and the positions of the closing quotes."""
    joined, closing = [], set()
    i = 0
    while i < len(tokens):
        if tokens[i] in LITERALS and i + 1 < len(tokens) and tokens[i + 1] == tokens[i][-1]:
            joined.append(LITERALS[tokens[i]])
            closing.add(i + 1)
            i += 2
        else:
            joined.append(tokens[i])
            i += 1
    return joined, closing


def examples(tokens):
    """(context, next) pairs to learn from one file's tokens: context holds the
    ngram_model.ORDER - 1 tokens before next, None where the file had none."""
    width = ngram_model.ORDER - 1
    seen = [None] * width + [java_bpe.SOS] + tokens
    written, closing = join_literals(seen)
    result = []
    # Contexts as the server sees them, continued with what the model should write.
    for i in range(width + 1, len(seen)):
        if i in closing:
            continue
        following = LITERALS[seen[i]] if i + 1 in closing else seen[i]
        result.append((seen[i - width : i], following))
    # Contexts that hold a literal the model wrote itself.
    for i in range(width + 1, len(written)):
        if LITERAL_TOKENS & set(written[i - width : i]):
            result.append((written[i - width : i], written[i]))
    return result


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    corpus, out_dir, tool = Path(argv[1]), Path(argv[2]), Path(argv[3])
    files = sorted(corpus.glob("*.java"))
    if not files:
        raise SystemExit(f"no .java files in {corpus}")

    word_counts = Counter(word for f in files for word in java_bpe.pre_tokens(f.read_text(encoding="utf-8")))
    merges, merged_words = java_bpe.learn_merges(word_counts, MAX_MERGES, MIN_MERGE_COUNT)
    tokens = java_bpe.vocabulary(merged_words) + sorted(LITERAL_TOKENS - set(java_bpe.SPECIAL_TOKENS))
    bpe_codes = [[first, second, rank] for rank, (first, second) in enumerate(merges)]

    with tempfile.TemporaryDirectory() as work:
        write_model(Path(work), tokens, bpe_codes, b"")
        token_lists = tokenize(tool, work, files)

    index = {token: i for i, token in enumerate(tokens)}
    unknown = index[java_bpe.UNKNOWN]

    def token_id(token):
        return ngram_model.NO_ID if token is None else index.get(token, unknown)

    learned = [
        ([token_id(t) for t in context], token_id(following))
        for tokens_of_file in token_lists
        for context, following in examples(tokens_of_file)
    ]
    model = ngram_model.graph_bytes(ngram_model.count(learned), len(tokens))
    write_model(out_dir, tokens, bpe_codes, model)
    missing = sum(token not in index for tokens_of_file in token_lists for token in tokens_of_file)
    print(
        f"sample model: {len(files)} files, {sum(map(len, token_lists))} tokens, "
        f"{len(tokens)} vocabulary entries, {len(merges)} merge rules"
        + (f", {missing} tokens outside the vocabulary" if missing else "")
    )


if __name__ == "__main__":
    main(sys.argv)
