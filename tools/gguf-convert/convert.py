#!/usr/bin/env python3
"""Converts a llama-architecture GGUF into a Hugging Face style model folder.

The folder holds config.json (llama, with the "quantization" block the array framework's own
conversions write), the weights as safetensors in the framework's affine packed layout,
tokenizer.json and tokenizer_config.json rebuilt from the GGUF's tokenizer metadata, and
generation_config.json.

Quantized blocks convert exactly:
- Q4_1 (scale d, minimum m, 32 four-bit values) is 4-bit affine with group size 32, scale d and
  bias m; the values are repacked eight to a 32-bit word, the first in the lowest bits.
- Q8_0 (scale d, 32 signed bytes) is 8-bit affine with group size 32: values shifted by 128,
  scale d and bias -128 d.
Scales and biases are stored in half precision, as the GGUF holds them (d, m and -128 d are all
exact there, unless -128 d overflows), so the products read them directly and the weights the
engine dequantizes are those of the GGUF. Where a value would not be exact, and for the token
embedding (whose dequantized rows come out in the scales' type), they are stored as float32.

The GGUF writer stores the rows of attn_q and attn_k permuted for an interleaved rotary
embedding (the pair 2j, 2j + 1 of each head); the folder uses the "rotate half" form, so the
rows of each head go back to j, j + head_dim / 2.

Every tensor is checked inside the conversion: the folder's weights, dequantized, equal the gguf
package's own dequantization of the file (with the same row order), value for value.

Usage: convert.py GGUF OUTPUT_DIR
"""

import json
import os
import shutil
import struct
import sys
import tempfile

import numpy as np
from gguf import GGMLQuantizationType, GGUFReader
from gguf.quants import dequantize

GROUP_SIZE = 32


def field(reader, key, default=None):
    f = reader.fields.get(key)
    if f is None:
        return default
    return f.contents()


def token_strings(reader, key):
    f = reader.fields[key]
    return [bytes(f.parts[i]).decode("utf-8") for i in f.data]


def pack(values, bits):
    """values: (rows, columns) integers below 2**bits -> (rows, columns * bits / 32) uint32."""
    per_word = 32 // bits
    v = values.astype(np.uint32).reshape(values.shape[0], -1, per_word)
    shifts = np.arange(per_word, dtype=np.uint32) * np.uint32(bits)
    return np.bitwise_or.reduce(v << shifts, axis=-1).astype(np.uint32)


def unpack(packed, bits):
    per_word = 32 // bits
    shifts = np.arange(per_word, dtype=np.uint32) * np.uint32(bits)
    mask = np.uint32((1 << bits) - 1)
    return ((packed[..., None] >> shifts) & mask).reshape(packed.shape[0], -1)


def half_column(blocks, offset):
    return np.ascontiguousarray(blocks[:, :, offset:offset + 2]).view(np.float16)[..., 0]


def q4_1_to_affine(data):
    """(rows, blocks * 20) bytes -> packed weight, scales, biases."""
    blocks = data.reshape(data.shape[0], -1, 20)
    d = half_column(blocks, 0).astype(np.float32)
    m = half_column(blocks, 2).astype(np.float32)
    qs = blocks[:, :, 4:20]
    # Element i < 16 of a block is the low nibble of byte i, element i >= 16 the high nibble of
    # byte i - 16.
    values = np.concatenate([qs & 0x0F, qs >> 4], axis=-1).reshape(data.shape[0], -1)
    return pack(values, 4), d, m


def q8_0_to_affine(data):
    blocks = data.reshape(data.shape[0], -1, 34)
    d = half_column(blocks, 0).astype(np.float32)
    q = np.ascontiguousarray(blocks[:, :, 2:34]).view(np.int8).astype(np.int16) + 128
    return pack(q.reshape(data.shape[0], -1), 8), d, (np.float32(-128.0) * d).astype(np.float32)


def stored_scales(kind, scales, biases):
    """The scales and biases in half precision where that holds them exactly, else float32."""
    if kind == "token_embd":
        return scales, biases
    halves = scales.astype(np.float16), biases.astype(np.float16)
    if all(np.array_equal(h.astype(np.float32), v) for h, v in zip(halves, (scales, biases))):
        return halves
    return scales, biases


def affine_dequantize(packed, scales, biases, bits):
    values = unpack(packed, bits).astype(np.float32)
    scales, biases = scales.astype(np.float32), biases.astype(np.float32)
    return values * np.repeat(scales, GROUP_SIZE, axis=1) + np.repeat(biases, GROUP_SIZE, axis=1)


def unpermute_rows(array, heads):
    """Rows (heads * head_dim, ...) from the interleaved order back to "rotate half"."""
    rows = array.shape[0]
    half = rows // heads // 2
    return array.reshape(heads, half, 2, *array.shape[1:]).swapaxes(1, 2).reshape(array.shape)


def check_equal(name, converted, reference):
    if converted.shape != reference.shape:
        raise SystemExit(f"{name}: shape {converted.shape} differs from {reference.shape}")
    if not np.array_equal(converted, reference):
        bad = int(np.argmax((converted != reference).reshape(-1)))
        raise SystemExit(f"{name}: dequantized value {bad} differs from the gguf package's")
    # Bit for bit, apart from the sign of zero (d * 128 - 128 d is +0 where d * 0 may be -0).
    nonzero = reference != 0
    if not np.array_equal(converted.view(np.uint32)[nonzero], reference.view(np.uint32)[nonzero]):
        raise SystemExit(f"{name}: dequantized bits differ from the gguf package's")


TENSOR_NAMES = {
    "token_embd": "model.embed_tokens",
    "output_norm": "model.norm",
    "output": "lm_head",
}
BLOCK_NAMES = {
    "attn_norm": "input_layernorm",
    "ffn_norm": "post_attention_layernorm",
    "attn_q": "self_attn.q_proj",
    "attn_k": "self_attn.k_proj",
    "attn_v": "self_attn.v_proj",
    "attn_output": "self_attn.o_proj",
    "ffn_gate": "mlp.gate_proj",
    "ffn_up": "mlp.up_proj",
    "ffn_down": "mlp.down_proj",
}


def module_name(gguf_name):
    """"blk.3.attn_q.weight" -> ("model.layers.3.self_attn.q_proj", "attn_q")."""
    stem, suffix = gguf_name.rsplit(".", 1)
    if suffix != "weight":
        raise SystemExit(f"unexpected tensor {gguf_name}")
    if stem.startswith("blk."):
        _, layer, kind = stem.split(".", 2)
        if kind not in BLOCK_NAMES:
            raise SystemExit(f"unexpected tensor {gguf_name}")
        return f"model.layers.{int(layer)}.{BLOCK_NAMES[kind]}", kind
    if stem not in TENSOR_NAMES:
        raise SystemExit(f"unexpected tensor {gguf_name}")
    return TENSOR_NAMES[stem], stem


def convert_tensors(reader, heads, kv_heads):
    """Returns the folder's tensors by name and the per-layer bits of the quantized modules."""
    tensors = {}
    bits_by_module = {}
    for tensor in reader.tensors:
        module, kind = module_name(tensor.name)
        data = np.asarray(tensor.data)
        reference = np.asarray(dequantize(tensor.data, tensor.tensor_type), dtype=np.float32)
        qtype = tensor.tensor_type
        if qtype == GGMLQuantizationType.F32:
            weight = data.astype(np.float32).reshape(reference.shape)
            check_equal(tensor.name, weight, reference)
            tensors[module + ".weight"] = weight
            continue
        if qtype == GGMLQuantizationType.Q4_1:
            bits = 4
            packed, scales, biases = q4_1_to_affine(data)
        elif qtype == GGMLQuantizationType.Q8_0:
            bits = 8
            packed, scales, biases = q8_0_to_affine(data)
        else:
            raise SystemExit(f"{tensor.name}: tensor type {qtype.name} is not supported")
        if kind in ("attn_q", "attn_k"):
            n = heads if kind == "attn_q" else kv_heads
            packed, scales, biases = (unpermute_rows(a, n) for a in (packed, scales, biases))
            reference = unpermute_rows(reference, n)
        scales, biases = stored_scales(kind, scales, biases)
        check_equal(tensor.name, affine_dequantize(packed, scales, biases, bits), reference)
        tensors[module + ".weight"] = packed
        tensors[module + ".scales"] = scales
        tensors[module + ".biases"] = biases
        bits_by_module[module] = bits
    return tensors, bits_by_module


SAFETENSORS_DTYPES = {
    np.dtype(np.uint32): "U32",
    np.dtype(np.float32): "F32",
    np.dtype(np.float16): "F16",
}


def write_safetensors(path, tensors, metadata):
    header = {"__metadata__": metadata}
    offset = 0
    names = sorted(tensors)
    for name in names:
        array = np.ascontiguousarray(tensors[name])
        tensors[name] = array
        header[name] = {
            "dtype": SAFETENSORS_DTYPES[array.dtype],
            "shape": list(array.shape),
            "data_offsets": [offset, offset + array.nbytes],
        }
        offset += array.nbytes
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for name in names:
            out.write(tensors[name].astype(tensors[name].dtype.newbyteorder("<")).tobytes())


def shortest_float(value):
    return float(str(np.float32(value)))


def build_config(reader, bits_by_module):
    arch = field(reader, "general.architecture")
    if arch != "llama":
        raise SystemExit(f"architecture {arch} is not supported")
    heads = int(field(reader, "llama.attention.head_count"))
    hidden = int(field(reader, "llama.embedding_length"))
    common_bits = max(set(bits_by_module.values()), key=list(bits_by_module.values()).count)
    quantization = {"group_size": GROUP_SIZE, "bits": common_bits}
    for module in sorted(bits_by_module):
        if bits_by_module[module] != common_bits:
            quantization[module] = {"group_size": GROUP_SIZE, "bits": bits_by_module[module]}
    tied = "lm_head" not in bits_by_module
    return {
        "architectures": ["LlamaForCausalLM"],
        "model_type": "llama",
        "hidden_size": hidden,
        "intermediate_size": int(field(reader, "llama.feed_forward_length")),
        "num_hidden_layers": int(field(reader, "llama.block_count")),
        "num_attention_heads": heads,
        "num_key_value_heads": int(field(reader, "llama.attention.head_count_kv", heads)),
        "head_dim": int(field(reader, "llama.rope.dimension_count", hidden // heads)),
        "rms_norm_eps": shortest_float(field(reader, "llama.attention.layer_norm_rms_epsilon")),
        "rope_theta": shortest_float(field(reader, "llama.rope.freq_base", 10000.0)),
        "rope_scaling": None,
        "max_position_embeddings": int(field(reader, "llama.context_length")),
        "vocab_size": int(field(reader, "llama.vocab_size")),
        "hidden_act": "silu",
        "attention_bias": False,
        "mlp_bias": False,
        "tie_word_embeddings": tied,
        "bos_token_id": int(field(reader, "tokenizer.ggml.bos_token_id")),
        "eos_token_id": int(field(reader, "tokenizer.ggml.eos_token_id")),
        "pad_token_id": int(field(reader, "tokenizer.ggml.padding_token_id")),
        "torch_dtype": "float32",
        "quantization": quantization,
        "quantization_config": quantization,
    }


# How the GGUF's "tokenizer.ggml.pre" splits text before byte-level BPE.
PRE_TOKENIZERS = {
    # Every digit alone, then the GPT-2 expression.
    "smollm": {
        "type": "Sequence",
        "pretokenizers": [
            {"type": "Digits", "individual_digits": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
             "use_regex": True},
        ],
    },
    "gpt2": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
             "use_regex": True},
}
CONTROL_TOKEN = 3
USER_DEFINED_TOKEN = 4


def build_tokenizer(reader):
    if field(reader, "tokenizer.ggml.model") != "gpt2":
        raise SystemExit("only byte-level BPE tokenizers (tokenizer.ggml.model gpt2) are supported")
    pre = field(reader, "tokenizer.ggml.pre", "gpt2")
    if pre not in PRE_TOKENIZERS:
        raise SystemExit(f"pre-tokenizer {pre} is not supported")
    tokens = token_strings(reader, "tokenizer.ggml.tokens")
    merges = token_strings(reader, "tokenizer.ggml.merges")
    types_field = reader.fields["tokenizer.ggml.token_type"]
    types = [int(types_field.parts[i][0]) for i in types_field.data]
    added = [
        {"id": i, "content": token, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": types[i] == CONTROL_TOKEN}
        for i, token in enumerate(tokens) if types[i] in (CONTROL_TOKEN, USER_DEFINED_TOKEN)
    ]
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": PRE_TOKENIZERS[pre],
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                           "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
            "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
            "ignore_merges": False,
            "vocab": {token: i for i, token in enumerate(tokens)},
            "merges": merges,
        },
    }

    def token(key):
        value = field(reader, key)
        return None if value is None else tokens[int(value)]

    config = {
        "add_bos_token": bool(field(reader, "tokenizer.ggml.add_bos_token", False)),
        "add_eos_token": bool(field(reader, "tokenizer.ggml.add_eos_token", False)),
        "add_prefix_space": False,
        "added_tokens_decoder": {
            str(t["id"]): {k: v for k, v in t.items() if k != "id"} for t in added
        },
        "bos_token": token("tokenizer.ggml.bos_token_id"),
        "eos_token": token("tokenizer.ggml.eos_token_id"),
        "unk_token": token("tokenizer.ggml.unknown_token_id"),
        "pad_token": token("tokenizer.ggml.padding_token_id"),
        "additional_special_tokens": [t["content"] for t in added if t["special"]],
        "clean_up_tokenization_spaces": False,
        "model_max_length": int(field(reader, "llama.context_length")),
        "tokenizer_class": "GPT2Tokenizer",
        "chat_template": field(reader, "tokenizer.chat_template"),
    }
    return tokenizer, config


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False, indent=2)
        out.write("\n")


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    source, output = sys.argv[1], os.path.abspath(sys.argv[2])
    reader = GGUFReader(source)
    heads = int(field(reader, "llama.attention.head_count"))
    kv_heads = int(field(reader, "llama.attention.head_count_kv", heads))
    tensors, bits_by_module = convert_tensors(reader, heads, kv_heads)
    config = build_config(reader, bits_by_module)
    tokenizer, tokenizer_config = build_tokenizer(reader)

    os.makedirs(os.path.dirname(output), exist_ok=True)
    work = tempfile.mkdtemp(prefix=".convert-", dir=os.path.dirname(output))
    try:
        write_safetensors(os.path.join(work, "model.safetensors"), tensors, {"format": "mlx"})
        write_json(os.path.join(work, "model.safetensors.index.json"), {
            "metadata": {"total_size": sum(int(a.nbytes) for a in tensors.values())},
            "weight_map": {name: "model.safetensors" for name in sorted(tensors)},
        })
        write_json(os.path.join(work, "config.json"), config)
        write_json(os.path.join(work, "tokenizer.json"), tokenizer)
        write_json(os.path.join(work, "tokenizer_config.json"), tokenizer_config)
        write_json(os.path.join(work, "generation_config.json"), {
            "bos_token_id": config["bos_token_id"],
            "eos_token_id": config["eos_token_id"],
            "pad_token_id": config["pad_token_id"],
        })
        if os.path.exists(output):
            shutil.rmtree(output)
        os.chmod(work, 0o755)
        os.rename(work, output)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    print(f"converted {len(reader.tensors)} tensors into {output}")


if __name__ == "__main__":
    main()
