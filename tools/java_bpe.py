"""Byte-pair merge rules and a vocabulary learned from Java sources.

The pre-tokens only approximate the server's Java clean-up: they decide which
merges are worth learning, never which tokens the model is trained on (the
server's own tokenizer cuts the corpus for that).
"""

import re
from collections import Counter

SOS = "<SOS>"
UNKNOWN = "<UNKNOW>"
SPECIAL_TOKENS = ["[EOL]", "[STR1]", "[STR2]", "[STR3]", "[DIGIT]"]
SPACE = "\u0120"  # "Ġ": a space before the token's text
CONTINUES = "@@"  # a piece followed by more of its word
END_OF_WORD = "</w>"

_PRE_TOKEN = re.compile(
    "|".join(r"\s?" + re.escape(token) for token in SPECIAL_TOKENS) + r"| ?[^\s\w_\$]|\s?\w+|\s+"
)


def clean_java(text):
    text = text.encode("ascii", "ignore").decode("ascii")
    text = text.replace('\\"', "").replace("\\'", "")
    text = re.sub(r'".*"', '""', text)
    text = re.sub(r"'.*'", "''", text)
    text = re.sub(r"(/\*([\r\n]|.)*?\*/)|(//.*)", "", text)
    return re.sub(r"(?<=\W)\d+\.?\d*(?=\W)", "[DIGIT]", text)


def pre_tokens(text):
    """The words byte-pair merging sees in `text`: no special tokens, no lone spaces."""
    words = []
    for line in clean_java(text).split("\n"):
        line = re.sub(r"\s+", " ", line)
        for match in _PRE_TOKEN.findall(line):
            word = match.replace(" ", SPACE)
            if word.lstrip(SPACE) and word.lstrip(SPACE) not in SPECIAL_TOKENS:
                words.append(word)
    return words


def _merge_word(symbols, pair, merged):
    out = []
    i = 0
    while i < len(symbols):
        if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == pair:
            out.append(merged)
            i += 2
        else:
            out.append(symbols[i])
            i += 1
    return tuple(out)


def learn_merges(word_counts, max_merges, min_pair_count):
    """Merge rules [(first, second)] in rank order, and each word's final symbols."""
    words = {word: tuple(word[:-1]) + (word[-1] + END_OF_WORD,) for word in word_counts}
    merges = []
    while len(merges) < max_merges:
        pairs = Counter()
        for word, symbols in words.items():
            for pair in zip(symbols, symbols[1:]):
                pairs[pair] += word_counts[word]
        if not pairs:
            break
        # Ties go to the smaller pair so that the same corpus gives the same rules.
        pair, count = min(pairs.items(), key=lambda item: (-item[1], item[0]))
        if count < min_pair_count:
            break
        merges.append(pair)
        merged = pair[0] + pair[1]
        words = {word: _merge_word(symbols, pair, merged) for word, symbols in words.items()}
    return merges, words


def pieces(symbols):
    """Vocabulary tokens of one merged word: "@@" on every piece but the last."""
    last = symbols[-1][: -len(END_OF_WORD)]
    return [symbol + CONTINUES for symbol in symbols[:-1]] + [last]


def vocabulary(merged_words):
    """Token strings, id order: markers and special tokens, then single characters, then learned pieces."""
    characters = [chr(c) for c in range(0x21, 0x7F)] + [SPACE]
    tokens = [SOS, UNKNOWN] + SPECIAL_TOKENS
    tokens += characters + [c + CONTINUES for c in characters]
    seen = set(tokens)
    learned = sorted({token for symbols in merged_words.values() for token in pieces(symbols)} - seen)
    return tokens + learned
