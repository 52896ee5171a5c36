#!/usr/bin/env python3
"""Writes golden token ids for corpus.json with the reference tokenizer: the one the transformers
package builds from the same GGUF file. Not run by setup or CI; the C++ test compares the
converted folder's tokenizer (through the engine's tokenizer library) against golden.json.

Needs transformers, tokenizers and gguf (no PyTorch: only the tokenizer is read).
Usage: make_goldens.py GGUF_FILE
"""

import json
import os
import sys

import transformers.modeling_gguf_pytorch_utils as gguf_utils
from transformers import AutoTokenizer

# Reading the tokenizer of a GGUF needs no tensors; the library asks for PyTorch regardless.
gguf_utils.is_torch_available = lambda: True


def main():
    gguf = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    tokenizer = AutoTokenizer.from_pretrained(os.path.dirname(gguf), gguf_file=os.path.basename(gguf))
    with open(os.path.join(here, "corpus.json"), encoding="utf-8") as f:
        corpus = json.load(f)
    # Without special tokens: the GGUF adds no BOS token, while the reference would add one.
    golden = [tokenizer.encode(text, add_special_tokens=False) for text in corpus]
    with open(os.path.join(here, "golden.json"), "w", encoding="utf-8") as f:
        json.dump({"reference": f"transformers {__import__('transformers').__version__}",
                   "ids": golden}, f)
        f.write("\n")


if __name__ == "__main__":
    main()
