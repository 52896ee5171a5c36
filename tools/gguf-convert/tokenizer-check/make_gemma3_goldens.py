#!/usr/bin/env python3
"""Writes golden token ids of the Gemma 3 GGUF's own tokenizer for corpus.json and the Gemma
texts below into gemma3-golden.json. Not run by setup or CI; the C++ test of the real Gemma 3
folder compares the converted tokenizer.json (through the engine's tokenizer library) with it.

The reference is written here from the tokenizer the GGUF describes ("tokenizer.ggml.model"
llama: SentencePiece-style BPE with scores), independently of the converter's merge table:
1. the text is split at the control and user-defined pieces (longest match first), which
   become their own ids;
2. in every other fragment spaces become "▁" (no prefix space), and the fragment starts as
   its characters;
3. while two adjacent symbols join into a normal piece of the vocabulary, the pair whose joined
   piece scores highest (the leftmost among equals) is joined;
4. a symbol in the vocabulary is its id, any other is the ids of its UTF-8 bytes ("<0xXX>").
The ids are those of encoding without special tokens (the folder adds "<bos>" in front).

transformers' GGUF tokenizer conversion for Gemma builds a Unigram model and gives other ids,
so it is not the reference. Needs gguf 0.17.1 and numpy (the converter's venv).
Usage: make_gemma3_goldens.py GGUF_FILE
"""

import json
import os
import sys

from gguf import GGUFReader

NORMAL, CONTROL, USER_DEFINED = 1, 3, 4

# Texts that exercise what the Gemma vocabulary adds to the shared corpus: its turn markers,
# runs of newlines, spaces and tabs (user-defined pieces), and code.
GEMMA_TEXTS = [
    "<start_of_turn>user\nWhat is the capital of France?<end_of_turn>\n<start_of_turn>model\n",
    "The capital of France is",
    "def fibonacci(n):\n",
    "2, 4, 6, 8, 10, 12, 14,",
    "\t\tindented\twith tabs\n\n\n\n\nfive newlines",
    "x      =      1  # aligned      comments",
    "<bos>text after a literal bos and <start_of_image> marker",
    "Résumé of 東京 trip: 🍣 sushi & ramen 🍜!",
    "unbelievably antidisestablishmentarianism pneumonoultramicroscopic",
    "\u0000control\u0007characters\u001b[0m",
]


def read_vocabulary(path):
    reader = GGUFReader(path)

    def array(key):
        f = reader.fields[key]
        return [f.parts[i] for i in f.data]

    tokens = [bytes(p).decode("utf-8") for p in array("tokenizer.ggml.tokens")]
    scores = [float(p[0]) for p in array("tokenizer.ggml.scores")]
    types = [int(p[0]) for p in array("tokenizer.ggml.token_type")]
    return tokens, scores, types


class SentencePieceBPE:
    def __init__(self, tokens, scores, types):
        self.ids = {t: i for i, t in enumerate(tokens)}
        self.scores = scores
        self.normal = {t for t, kind in zip(tokens, types) if kind == NORMAL}
        self.special = sorted((t for t, kind in zip(tokens, types)
                               if kind in (CONTROL, USER_DEFINED)), key=len, reverse=True)

    def fragments(self, text):
        """(text, is_special) pieces: the special pieces matched leftmost, longest first."""
        out, start, i = [], 0, 0
        while i < len(text):
            match = next((s for s in self.special if text.startswith(s, i)), None)
            if match is None:
                i += 1
                continue
            if start < i:
                out.append((text[start:i], False))
            out.append((match, True))
            i += len(match)
            start = i
        if start < len(text):
            out.append((text[start:], False))
        return out

    def encode_fragment(self, text):
        symbols = list(text.replace(" ", "\u2581"))
        while True:
            best = None
            for k in range(len(symbols) - 1):
                joined = symbols[k] + symbols[k + 1]
                if joined in self.normal:
                    score = self.scores[self.ids[joined]]
                    if best is None or score > best[0]:
                        best = (score, k)
            if best is None:
                break
            k = best[1]
            symbols[k:k + 2] = [symbols[k] + symbols[k + 1]]
        ids = []
        for s in symbols:
            if s in self.ids:
                ids.append(self.ids[s])
            else:
                ids.extend(self.ids[f"<0x{b:02X}>"] for b in s.encode("utf-8"))
        return ids

    def encode(self, text):
        ids = []
        for piece, special in self.fragments(text):
            ids.extend([self.ids[piece]] if special else self.encode_fragment(piece))
        return ids


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "corpus.json"), encoding="utf-8") as f:
        texts = json.load(f) + GEMMA_TEXTS
    tokenizer = SentencePieceBPE(*read_vocabulary(sys.argv[1]))
    golden = {"reference": "SentencePiece-style BPE over the GGUF's vocabulary and scores",
              "texts": texts, "ids": [tokenizer.encode(t) for t in texts]}
    with open(os.path.join(here, "gemma3-golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
