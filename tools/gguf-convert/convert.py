#!/usr/bin/env python3
"""Converts a llama or gemma3 architecture GGUF into a Hugging Face style model folder.

The folder holds config.json (llama or gemma3_text, with the "quantization" block the array
framework's own conversions write), the weights as safetensors in the framework's affine packed
layout, tokenizer.json and tokenizer_config.json rebuilt from the GGUF's tokenizer metadata, and
generation_config.json.

Quantized blocks convert exactly into affine formats (groups of 32, or of 16 for Q6_K); the values
are packed as one little-endian bit stream (value k in bits [k*bits, (k+1)*bits)):
- Q4_1 (scale d, minimum m, 32 four-bit values) is 4-bit affine with scale d and bias m.
- Q8_0 (scale d, 32 signed bytes) is 8-bit affine: values shifted by 128, scale d and bias
  -128 d.
- Q5_0 (scale d, 32 five-bit values) is 5-bit affine: scale d and bias -16 d.
- Q4_K (super-blocks of 256: scale d, minimum dmin, eight 6-bit sub-scales s and sub-minima m)
  is 4-bit affine over its eight groups of 32: scale d s and bias -dmin m (both exact in
  float32).
- Q6_K (super-blocks of 256: scale d, sixteen signed byte sub-scales s, 6-bit values in low
  nibbles and high bit pairs) is 6-bit affine over its sixteen groups of 16 with scale d s
  (exact in float32) and bias -32 d s, which is not stored: without biases the engine reads
  codes as signed, c - 32 (8 bits a weight). The array framework takes no groups of 16; the
  engine's own kernels multiply them, for linear layers only: a Q6_K token embedding is stored
  dequantized, as the gguf package's float32 values (a half type would round them).
Scales and biases are stored in half precision where they are exact there (Q4_1, Q8_0 and Q5_0
carry half-precision d and m), so the products read them directly and the weights the engine
dequantizes are those of the GGUF. Where a value would not be exact, and for the token embedding
(whose dequantized rows come out in the scales' type), they are stored as float32.

The llama GGUF writer stores the rows of attn_q and attn_k permuted for an interleaved rotary
embedding (the pair 2j, 2j + 1 of each head); the folder uses the "rotate half" form, so the
rows of each head go back to j, j + head_dim / 2. The gemma3 writer keeps them as they are, but
stores every norm weight as 1 + w (its norms multiply by the weight; Gemma's by 1 + w): the
converter subtracts the 1 again.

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
from gguf import GGML_QUANT_SIZES, GGMLQuantizationType
from gguf.quants import dequantize

GROUP_SIZE = 32
# Q6_K's sub-blocks.
Q6_K_GROUP_SIZE = 16


class GGUFFile:
    """The metadata and tensors of a GGUF file (version 2 or 3). The gguf package's reader
    makes an array view per element of every metadata array, which takes half a minute for a
    262144-token vocabulary; this reads the same layout directly. Tensors are views of the
    memory-mapped file: float32 ones as float32 in their shape, quantized ones as the bytes of
    each row, as the gguf package's dequantize takes them."""

    SCALARS = {0: "<u1", 1: "<i1", 2: "<u2", 3: "<i2", 4: "<u4", 5: "<i4", 6: "<f4", 7: "<u1",
               10: "<u8", 11: "<i8", 12: "<f8"}
    STRING, ARRAY = 8, 9

    class Tensor:
        def __init__(self, name, tensor_type, data):
            self.name, self.tensor_type, self.data = name, tensor_type, data

    def __init__(self, path):
        self.buffer = np.memmap(path, dtype=np.uint8, mode="r")
        self.view = memoryview(self.buffer)
        self.at = 0
        if bytes(self.view[:4]) != b"GGUF":
            raise SystemExit(f"{path} is not a GGUF file")
        self.at = 4
        version, tensor_count, kv_count = self.read("<u4"), self.read("<u8"), self.read("<u8")
        if version not in (2, 3):
            raise SystemExit(f"GGUF version {version} is not supported")
        self.values = {}
        for _ in range(kv_count):
            key = self.string()
            self.values[key] = self.value(self.read("<u4"))
        infos = []
        for _ in range(tensor_count):
            name = self.string()
            shape = [self.read("<u8") for _ in range(self.read("<u4"))]
            infos.append((name, shape, GGMLQuantizationType(self.read("<u4")), self.read("<u8")))
        alignment = int(self.values.get("general.alignment", 32))
        start = -(-self.at // alignment) * alignment
        self.tensors = []
        for name, shape, qtype, offset in infos:
            rows = [int(n) for n in reversed(shape)]
            block, size = GGML_QUANT_SIZES[qtype]
            nbytes = int(np.prod(rows)) // block * size
            raw = self.buffer[start + offset:start + offset + nbytes]
            if qtype == GGMLQuantizationType.F32:
                data = raw.view("<f4").reshape(rows)
            else:
                data = raw.reshape(rows[:-1] + [rows[-1] // block * size])
            self.tensors.append(GGUFFile.Tensor(name, qtype, data))

    def read(self, dtype):
        value = np.frombuffer(self.view, dtype=dtype, count=1, offset=self.at)[0]
        self.at += np.dtype(dtype).itemsize
        return int(value) if np.dtype(dtype).kind in "iu" else float(value)

    def string(self):
        n = self.read("<u8")
        text = bytes(self.view[self.at:self.at + n]).decode("utf-8")
        self.at += n
        return text

    def value(self, kind):
        if kind == self.STRING:
            return self.string()
        if kind == self.ARRAY:
            element, count = self.read("<u4"), self.read("<u8")
            if element in self.SCALARS:
                dtype = np.dtype(self.SCALARS[element])
                values = np.frombuffer(self.view, dtype=dtype, count=count, offset=self.at)
                self.at += dtype.itemsize * count
                return values.tolist()
            return [self.value(element) for _ in range(count)]
        value = self.read(self.SCALARS[kind])
        return bool(value) if kind == 7 else value


def field(reader, key, default=None):
    return reader.values.get(key, default)


def pack(values, bits):
    """values: (rows, columns) integers below 2**bits -> (rows, columns * bits / 32) uint32.
    Eight values fill `bits` bytes of the stream."""
    rows = values.shape[0]
    eight = values.astype(np.uint64).reshape(rows, -1, 8)
    shifts = np.arange(8, dtype=np.uint64) * np.uint64(bits)
    words = np.bitwise_or.reduce(eight << shifts, axis=-1).astype("<u8")
    stream = words.view(np.uint8).reshape(rows, -1, 8)[:, :, :bits]
    return np.ascontiguousarray(stream).reshape(rows, -1).view("<u4").astype(np.uint32)


def unpack(packed, bits):
    rows = packed.shape[0]
    stream = np.ascontiguousarray(packed.astype("<u4")).view(np.uint8).reshape(rows, -1, bits)
    padded = np.zeros(stream.shape[:2] + (8,), dtype=np.uint8)
    padded[:, :, :bits] = stream
    words = padded.view("<u8")
    shifts = np.arange(8, dtype=np.uint64) * np.uint64(bits)
    values = (words >> shifts) & np.uint64((1 << bits) - 1)
    return values.reshape(rows, -1).astype(np.uint32)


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


def q5_0_to_affine(data):
    """(rows, blocks * 22) bytes: d, 32 high bits, 16 bytes of low nibbles."""
    blocks = data.reshape(data.shape[0], -1, 22)
    d = half_column(blocks, 0).astype(np.float32)
    high = np.ascontiguousarray(blocks[:, :, 2:6]).view("<u4")[..., 0]
    qs = blocks[:, :, 6:22]
    low = np.concatenate([qs & 0x0F, qs >> 4], axis=-1).astype(np.uint32)
    # Element i of a block takes bit i of the high word as its fifth bit.
    fifth = (high[..., None] >> np.arange(32, dtype=np.uint32)) & 1
    values = (low | (fifth << 4)).reshape(data.shape[0], -1)
    return pack(values, 5), d, (np.float32(-16.0) * d).astype(np.float32)


def q4_k_to_affine(data):
    """(rows, super-blocks * 144) bytes: d, dmin, 12 bytes of 6-bit sub-scales and sub-minima,
    128 bytes of nibbles (each 32 bytes hold two groups: the low nibbles, then the high ones)."""
    rows = data.shape[0]
    blocks = data.reshape(rows, -1, 144)
    d = half_column(blocks, 0).astype(np.float32)
    dmin = half_column(blocks, 2).astype(np.float32)
    packed_scales = blocks[:, :, 4:16].astype(np.uint8)
    sc = np.empty(blocks.shape[:2] + (8,), dtype=np.uint8)
    mins = np.empty_like(sc)
    for j in range(8):
        if j < 4:
            sc[..., j] = packed_scales[..., j] & 63
            mins[..., j] = packed_scales[..., j + 4] & 63
        else:
            sc[..., j] = (packed_scales[..., j + 4] & 0x0F) | ((packed_scales[..., j - 4] >> 6) << 4)
            mins[..., j] = (packed_scales[..., j + 4] >> 4) | ((packed_scales[..., j] >> 6) << 4)
    qs = blocks[:, :, 16:144].reshape(rows, -1, 4, 32)
    values = np.stack([qs & 0x0F, qs >> 4], axis=3).reshape(rows, -1)
    scales = (d[..., None] * sc.astype(np.float32)).reshape(rows, -1)
    biases = -(dmin[..., None] * mins.astype(np.float32)).reshape(rows, -1)
    return pack(values, 4), scales.astype(np.float32), biases.astype(np.float32)


def q6_k_to_affine(data):
    """(rows, super-blocks * 210) bytes: 128 bytes of low nibbles (each 64 bytes hold four
    groups of 32: the low nibbles, then the high ones), 64 bytes of high bit pairs (each 32 bytes
    hold four groups of 32, bits 0-1, 2-3, 4-5, 6-7), 16 signed sub-scales, d."""
    rows = data.shape[0]
    blocks = data.reshape(rows, -1, 210)
    ql = blocks[:, :, 0:128].reshape(rows, -1, 2, 1, 64)
    low = (ql >> np.array([0, 4], dtype=np.uint8).reshape(2, 1)) & 0x0F
    qh = blocks[:, :, 128:192].reshape(rows, -1, 2, 1, 32)
    high = (qh >> np.array([0, 2, 4, 6], dtype=np.uint8).reshape(4, 1)) & 0x03
    values = (low.reshape(rows, -1, 256) | (high.reshape(rows, -1, 256) << 4)).reshape(rows, -1)
    sc = np.ascontiguousarray(blocks[:, :, 192:208]).view(np.int8).astype(np.float32)
    d = half_column(blocks, 208).astype(np.float32)
    scales = (d[..., None] * sc).reshape(rows, -1).astype(np.float32)
    # Signed codes: no biases.
    return pack(values, 6), scales, None


# Block type -> (bits, group size, conversion).
AFFINE_BLOCKS = {
    GGMLQuantizationType.Q4_1: (4, GROUP_SIZE, q4_1_to_affine),
    GGMLQuantizationType.Q8_0: (8, GROUP_SIZE, q8_0_to_affine),
    GGMLQuantizationType.Q5_0: (5, GROUP_SIZE, q5_0_to_affine),
    GGMLQuantizationType.Q4_K: (4, GROUP_SIZE, q4_k_to_affine),
    GGMLQuantizationType.Q6_K: (6, Q6_K_GROUP_SIZE, q6_k_to_affine),
}
# Block types no affine format holds, stored as the gguf package's float32 dequantization.
DEQUANTIZED_BLOCKS = {GGMLQuantizationType.F32}


def stored_scales(kind, scales, biases):
    """The scales and biases (or none) in half precision where that holds them exactly, else
    float32."""
    if kind == "token_embd":
        return scales, biases
    arrays = [scales] + ([] if biases is None else [biases])
    halves = [a.astype(np.float16) for a in arrays]
    if all(np.array_equal(h.astype(np.float32), v) for h, v in zip(halves, arrays)):
        return halves[0], None if biases is None else halves[1]
    return scales, biases


def affine_dequantize(packed, scales, biases, bits, group_size):
    """scale * code + bias, or without biases scale * (code - 2**(bits - 1)) as the engine reads
    signed codes: scale * code - 2**(bits - 1) * scale."""
    values = unpack(packed, bits).astype(np.float32)
    scales = scales.astype(np.float32)
    if biases is None:
        biases = np.float32(-(1 << (bits - 1))) * scales
    biases = biases.astype(np.float32)
    return values * np.repeat(scales, group_size, axis=1) + np.repeat(biases, group_size, axis=1)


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


# GGUF tensor names -> the folder's module names, per architecture: the top-level tensors and
# the tensors of block N (under model.layers.N).
TENSOR_NAMES = {
    "llama": {
        "token_embd": "model.embed_tokens",
        "output_norm": "model.norm",
        "output": "lm_head",
    },
    "gemma3": {
        "token_embd": "model.embed_tokens",
        "output_norm": "model.norm",
    },
}
BLOCK_NAMES = {
    "llama": {
        "attn_norm": "input_layernorm",
        "ffn_norm": "post_attention_layernorm",
        "attn_q": "self_attn.q_proj",
        "attn_k": "self_attn.k_proj",
        "attn_v": "self_attn.v_proj",
        "attn_output": "self_attn.o_proj",
        "ffn_gate": "mlp.gate_proj",
        "ffn_up": "mlp.up_proj",
        "ffn_down": "mlp.down_proj",
    },
    "gemma3": {
        "attn_norm": "input_layernorm",
        "attn_q": "self_attn.q_proj",
        "attn_k": "self_attn.k_proj",
        "attn_v": "self_attn.v_proj",
        "attn_output": "self_attn.o_proj",
        "attn_q_norm": "self_attn.q_norm",
        "attn_k_norm": "self_attn.k_norm",
        "post_attention_norm": "post_attention_layernorm",
        "ffn_norm": "pre_feedforward_layernorm",
        "ffn_gate": "mlp.gate_proj",
        "ffn_up": "mlp.up_proj",
        "ffn_down": "mlp.down_proj",
        "post_ffw_norm": "post_feedforward_layernorm",
    },
}


def module_name(arch, gguf_name):
    """"blk.3.attn_q.weight" -> ("model.layers.3.self_attn.q_proj", "attn_q")."""
    stem, suffix = gguf_name.rsplit(".", 1)
    if suffix != "weight":
        raise SystemExit(f"unexpected tensor {gguf_name}")
    if stem.startswith("blk."):
        _, layer, kind = stem.split(".", 2)
        if kind not in BLOCK_NAMES[arch]:
            raise SystemExit(f"unexpected tensor {gguf_name}")
        return f"model.layers.{int(layer)}.{BLOCK_NAMES[arch][kind]}", kind
    if stem not in TENSOR_NAMES[arch]:
        raise SystemExit(f"unexpected tensor {gguf_name}")
    return TENSOR_NAMES[arch][stem], stem


def convert_tensors(reader, arch, heads, kv_heads):
    """Returns the folder's tensors by name and the (group size, bits) of the quantized
    modules."""
    tensors = {}
    forms_by_module = {}
    for tensor in reader.tensors:
        module, kind = module_name(arch, tensor.name)
        data = np.asarray(tensor.data)
        reference = np.asarray(dequantize(tensor.data, tensor.tensor_type), dtype=np.float32)
        qtype = tensor.tensor_type
        if qtype in DEQUANTIZED_BLOCKS or (qtype == GGMLQuantizationType.Q6_K and
                                           kind == "token_embd"):
            if qtype == GGMLQuantizationType.F32:
                weight = data.astype(np.float32).reshape(reference.shape)
                check_equal(tensor.name, weight, reference)
            else:
                weight = reference
            if arch == "gemma3" and kind.endswith("norm"):
                weight = weight - np.float32(1)
            tensors[module + ".weight"] = weight
            continue
        if qtype not in AFFINE_BLOCKS:
            raise SystemExit(f"{tensor.name}: tensor type {qtype.name} is not supported")
        bits, group_size, to_affine = AFFINE_BLOCKS[qtype]
        packed, scales, biases = to_affine(data)
        if arch == "llama" and kind in ("attn_q", "attn_k"):
            n = heads if kind == "attn_q" else kv_heads
            packed, scales = unpermute_rows(packed, n), unpermute_rows(scales, n)
            biases = None if biases is None else unpermute_rows(biases, n)
            reference = unpermute_rows(reference, n)
        scales, biases = stored_scales(kind, scales, biases)
        check_equal(tensor.name, affine_dequantize(packed, scales, biases, bits, group_size),
                    reference)
        tensors[module + ".weight"] = packed
        tensors[module + ".scales"] = scales
        if biases is not None:
            tensors[module + ".biases"] = biases
        forms_by_module[module] = (group_size, bits)
    return tensors, forms_by_module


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


def quantization_block(forms_by_module):
    """The most common group size and width for every quantized module, and the others by
    module."""
    forms = list(forms_by_module.values())
    common = max(sorted(set(forms)), key=forms.count)
    quantization = {"group_size": common[0], "bits": common[1]}
    for module in sorted(forms_by_module):
        if forms_by_module[module] != common:
            group_size, bits = forms_by_module[module]
            quantization[module] = {"group_size": group_size, "bits": bits}
    return quantization


def token_ids(reader):
    return {
        "bos_token_id": int(field(reader, "tokenizer.ggml.bos_token_id")),
        "eos_token_id": int(field(reader, "tokenizer.ggml.eos_token_id")),
        "pad_token_id": int(field(reader, "tokenizer.ggml.padding_token_id")),
    }


def llama_config(reader, forms_by_module):
    heads = int(field(reader, "llama.attention.head_count"))
    hidden = int(field(reader, "llama.embedding_length"))
    quantization = quantization_block(forms_by_module)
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
        "tie_word_embeddings": "lm_head" not in forms_by_module,
        **token_ids(reader),
        "torch_dtype": "float32",
        "quantization": quantization,
        "quantization_config": quantization,
    }


# What Gemma 3 text checkpoints fix and the GGUF does not carry: the rotary base of the sliding
# layers, every sixth layer attending globally, the query scale (the head width), the tanh
# GELU, and no soft-capping. The token that ends a turn also ends generation.
GEMMA3_ROPE_LOCAL_BASE = 10000.0
GEMMA3_SLIDING_WINDOW_PATTERN = 6
GEMMA3_END_OF_TURN = "<end_of_turn>"


def gemma3_config(reader, forms_by_module, tokens):
    heads = int(field(reader, "gemma3.attention.head_count"))
    head_dim = int(field(reader, "gemma3.attention.key_length"))
    if int(field(reader, "gemma3.attention.value_length", head_dim)) != head_dim:
        raise SystemExit("gemma3: key and value widths differ")
    layers = int(field(reader, "gemma3.block_count"))
    pattern = GEMMA3_SLIDING_WINDOW_PATTERN
    ids = token_ids(reader)
    ids["eos_token_id"] = [ids["eos_token_id"], tokens.index(GEMMA3_END_OF_TURN)]
    # The model's head is a module of its own that takes the embedding's arrays: it is quantized
    # as the embedding is.
    if "model.embed_tokens" in forms_by_module:
        forms_by_module = {**forms_by_module, "lm_head": forms_by_module["model.embed_tokens"]}
    quantization = quantization_block(forms_by_module)
    return {
        "architectures": ["Gemma3ForCausalLM"],
        "model_type": "gemma3_text",
        "hidden_size": int(field(reader, "gemma3.embedding_length")),
        "intermediate_size": int(field(reader, "gemma3.feed_forward_length")),
        "num_hidden_layers": layers,
        "num_attention_heads": heads,
        "num_key_value_heads": int(field(reader, "gemma3.attention.head_count_kv", heads)),
        "head_dim": head_dim,
        "rms_norm_eps": shortest_float(field(reader, "gemma3.attention.layer_norm_rms_epsilon")),
        "rope_theta": shortest_float(field(reader, "gemma3.rope.freq_base")),
        "rope_local_base_freq": GEMMA3_ROPE_LOCAL_BASE,
        "rope_scaling": None,
        "query_pre_attn_scalar": head_dim,
        "sliding_window": int(field(reader, "gemma3.attention.sliding_window")),
        "sliding_window_pattern": pattern,
        "layer_types": ["full_attention" if (i + 1) % pattern == 0 else "sliding_attention"
                        for i in range(layers)],
        "hidden_activation": "gelu_pytorch_tanh",
        "final_logit_softcapping": None,
        "attn_logit_softcapping": None,
        "max_position_embeddings": int(field(reader, "gemma3.context_length")),
        "vocab_size": len(tokens),
        "tie_word_embeddings": True,
        **ids,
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


NORMAL_TOKEN = 1


def byte_level_model(reader, tokens):
    """Byte-level BPE with the GGUF's merges, split as its "tokenizer.ggml.pre" says."""
    pre = field(reader, "tokenizer.ggml.pre", "gpt2")
    if pre not in PRE_TOKENIZERS:
        raise SystemExit(f"pre-tokenizer {pre} is not supported")
    return {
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
            "merges": field(reader, "tokenizer.ggml.merges"),
        },
    }


def score_ranked_merges(tokens, types, scores):
    """SentencePiece-style BPE joins, at each step, the adjacent pair whose joined piece scores
    highest. As ranked merges: every split of a normal piece into two normal pieces, ordered by
    the joined piece's score (highest first), then by the split's position."""
    normal = {t for t, kind in zip(tokens, types) if kind == NORMAL_TOKEN}
    order = sorted((i for i, kind in enumerate(types) if kind == NORMAL_TOKEN),
                   key=lambda i: (-scores[i], i))
    merges = []
    for i in order:
        piece = tokens[i]
        for k in range(1, len(piece)):
            if piece[:k] in normal and piece[k:] in normal:
                merges.append([piece[:k], piece[k:]])
    return merges


def sentencepiece_model(reader, tokens, types):
    """SentencePiece-style BPE over the GGUF's scores: spaces become "▁" (no prefix space),
    characters outside the vocabulary fall back to their byte pieces, and BOS is added when the
    GGUF says so."""
    if field(reader, "tokenizer.ggml.add_space_prefix", False):
        raise SystemExit("tokenizers that add a prefix space are not supported")
    scores = field(reader, "tokenizer.ggml.scores")
    bos = tokens[int(field(reader, "tokenizer.ggml.bos_token_id"))]
    add_bos = bool(field(reader, "tokenizer.ggml.add_bos_token", False))

    def sequence(name, type_id):
        start = [{"SpecialToken": {"id": bos, "type_id": type_id}}] if add_bos else []
        return start + [{"Sequence": {"id": name, "type_id": type_id}}]

    special_tokens = {bos: {"id": bos, "ids": [tokens.index(bos)], "tokens": [bos]}} if add_bos \
        else {}
    return {
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": None,
        "post_processor": {"type": "TemplateProcessing", "single": sequence("A", 0),
                           "pair": sequence("A", 0) + sequence("B", 1),
                           "special_tokens": special_tokens},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"},
            {"type": "Fuse"},
        ]},
        "model": {
            "type": "BPE", "dropout": None,
            "unk_token": tokens[int(field(reader, "tokenizer.ggml.unknown_token_id"))],
            "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": True,
            "byte_fallback": True, "ignore_merges": False,
            "vocab": {token: i for i, token in enumerate(tokens)},
            "merges": score_ranked_merges(tokens, types, scores),
        },
    }


# A chat template in Gemma's turn format for a GGUF without one: each message is a turn of
# its role ("model" for the assistant), a system message opens the first user turn, and the
# generation prompt opens a model turn.
GEMMA_CHAT_TEMPLATE = (
    "{{ bos_token }}"
    "{%- if messages and messages[0]['role'] == 'system' -%}"
    "{%- set system = messages[0]['content'] | trim -%}"
    "{%- set messages = messages[1:] -%}"
    "{%- else -%}{%- set system = '' -%}{%- endif -%}"
    "{%- for message in messages -%}"
    "{%- set role = 'model' if message['role'] == 'assistant' else message['role'] -%}"
    "<start_of_turn>{{ role }}\n"
    "{% if loop.first and system %}{{ system }}\n\n{% endif %}"
    "{{ message['content'] | trim }}<end_of_turn>\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}"
)


def build_tokenizer(reader):
    model = field(reader, "tokenizer.ggml.model")
    tokens = field(reader, "tokenizer.ggml.tokens")
    types = field(reader, "tokenizer.ggml.token_type")
    if model == "gpt2":
        parts = byte_level_model(reader, tokens)
        tokenizer_class, template = "GPT2Tokenizer", field(reader, "tokenizer.chat_template")
    elif model == "llama":
        parts = sentencepiece_model(reader, tokens, types)
        tokenizer_class = "GemmaTokenizerFast"
        template = field(reader, "tokenizer.chat_template", GEMMA_CHAT_TEMPLATE)
    else:
        raise SystemExit(f"tokenizer model {model} is not supported")
    added = [
        {"id": i, "content": token, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": types[i] == CONTROL_TOKEN}
        for i, token in enumerate(tokens) if types[i] in (CONTROL_TOKEN, USER_DEFINED_TOKEN)
    ]
    tokenizer = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
                 **parts}

    def token(key):
        value = field(reader, key)
        return None if value is None else tokens[int(value)]

    arch = field(reader, "general.architecture")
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
        "model_max_length": int(field(reader, f"{arch}.context_length")),
        "tokenizer_class": tokenizer_class,
        "chat_template": template,
    }
    return tokenizer, tokens, config


def write_json(path, value, indent=2):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False, indent=indent)
        out.write("\n")


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    source, output = sys.argv[1], os.path.abspath(sys.argv[2])
    reader = GGUFFile(source)
    arch = field(reader, "general.architecture")
    if arch not in TENSOR_NAMES:
        raise SystemExit(f"architecture {arch} is not supported")
    heads = int(field(reader, f"{arch}.attention.head_count"))
    kv_heads = int(field(reader, f"{arch}.attention.head_count_kv", heads))
    tensors, forms_by_module = convert_tensors(reader, arch, heads, kv_heads)
    tokenizer, tokens, tokenizer_config = build_tokenizer(reader)
    if arch == "llama":
        config = llama_config(reader, forms_by_module)
    else:
        config = gemma3_config(reader, forms_by_module, tokens)

    os.makedirs(os.path.dirname(output), exist_ok=True)
    work = tempfile.mkdtemp(prefix=".convert-", dir=os.path.dirname(output))
    try:
        write_safetensors(os.path.join(work, "model.safetensors"), tensors, {"format": "mlx"})
        write_json(os.path.join(work, "model.safetensors.index.json"), {
            "metadata": {"total_size": sum(int(a.nbytes) for a in tensors.values())},
            "weight_map": {name: "model.safetensors" for name in sorted(tensors)},
        })
        write_json(os.path.join(work, "config.json"), config)
        # The tokenizer (hundreds of thousands of entries) without indentation: it is
        # written and read faster.
        write_json(os.path.join(work, "tokenizer.json"), tokenizer, indent=None)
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
