#!/usr/bin/env python3
"""Plain numpy reference of the turbo-quant codec and kernels; writes turbo_goldens.safetensors.

Every computation follows the written rules directly (codebook construction, bins, bit packing,
the encode kernels' arithmetic order, softmax attention over decoded codes); the C++ tests read
the inputs and expected outputs from the file. Run with numpy installed:
    python3 turbo_reference.py [output path]
"""

import json
import struct
import sys

import numpy as np

F32 = np.float32


# ----- codebook -----

def build_codebook(dim, bits):
    n = 32768
    x = (F32(2) * np.arange(n, dtype=F32) / F32(32767) - F32(1)).astype(F32)
    p = F32((dim - 3) / 2)
    w = np.power(np.maximum(F32(1) - x * x, F32(1e-30)), p).astype(F32)
    running = np.cumsum(w, dtype=F32)
    total = running[-1]
    levels = 1 << bits
    c = []
    for i in range(n):
        j = len(c)
        if j < levels and total * F32((j + 0.5) / levels) <= running[i]:
            c.append(x[i])
    while len(c) < levels:
        c.append(F32(c[-1] + F32(1) / np.sqrt(F32(dim))))
    c = np.array(c, dtype=F32)
    for _ in range(100):
        nearest = np.argmin(np.abs(x[:, None] - c[None, :]), axis=1)
        wx = (w * x).astype(F32)
        for j in range(levels):
            mine = nearest == j
            # Single-precision sums in index order (a cumulative sum adds one term at a time).
            swx = np.cumsum(np.where(mine, wx, F32(0)), dtype=F32)[-1]
            sw = np.cumsum(np.where(mine, w, F32(0)), dtype=F32)[-1]
            if sw > 0:
                c[j] = F32(swx / sw)
    return np.sort(c)


def boundaries_of(c):
    return ((c[:-1] + c[1:]) * F32(0.5)).astype(F32)


def hadamard(dim):
    i = np.arange(dim)[:, None]
    j = np.arange(dim)[None, :]
    bits = np.vectorize(lambda v: bin(v).count("1"))(i & j)
    return np.where(bits % 2 == 1, F32(-1), F32(1)).astype(F32)


# ----- packing -----

def packed_width(dim, bits):
    return (dim * bits + 31) // 32


def pack(indices, bits):
    rows, dim = indices.shape
    words = np.zeros((rows, packed_width(dim, bits)), dtype=np.uint64)
    for d in range(dim):
        o = d * bits
        w, s = o // 32, o % 32
        v = indices[:, d].astype(np.uint64)
        words[:, w] |= (v << np.uint64(s)) & np.uint64(0xFFFFFFFF)
        if s + bits > 32:
            words[:, w + 1] |= v >> np.uint64(32 - s)
    return words.astype(np.uint32)


def unpack(words, dim, bits):
    words = words.astype(np.uint64)
    out = np.zeros(words.shape[:-1] + (dim,), dtype=np.int64)
    for d in range(dim):
        o = d * bits
        w, s = o // 32, o % 32
        v = words[..., w] >> np.uint64(s)
        if s + bits > 32:
            v |= words[..., w + 1] << np.uint64(32 - s)
        out[..., d] = (v & np.uint64((1 << bits) - 1)).astype(np.int64)
    return out


def bins(values, bounds):
    return np.sum(values[..., None] > bounds, axis=-1)


def grouped_sum_of_squares(v):
    total = np.zeros(v.shape[0], dtype=F32)
    for g in range(0, v.shape[1], 32):
        part = np.zeros(v.shape[0], dtype=F32)
        for d in range(g, min(g + 32, v.shape[1])):
            part = (part + v[:, d] * v[:, d]).astype(F32)
        total = (total + part).astype(F32)
    return total


# ----- encode kernels -----

def encode_wht(x, signs, bounds, bits):
    dim = x.shape[1]
    norm = np.sqrt(grouped_sum_of_squares(x)).astype(F32)
    inv = np.where(norm > F32(1e-8), F32(1) / np.where(norm > 0, norm, 1), F32(0)).astype(F32)
    w = (x * (inv[:, None] * signs[None, :])).astype(F32)
    half = 1
    while half < dim:
        for i in range(0, dim, 2 * half):
            a = w[:, i:i + half].copy()
            b = w[:, i + half:i + 2 * half].copy()
            w[:, i:i + half] = a + b
            w[:, i + half:i + 2 * half] = a - b
        half *= 2
    w = (w * (F32(1) / np.sqrt(F32(dim)))).astype(F32)
    return pack(bins(w, bounds), bits), norm


def encode_dense(x, rotation, bounds, codebook, bits):
    dim = x.shape[1]
    norm = np.sqrt(grouped_sum_of_squares(x)).astype(F32)
    inv = np.where(norm > F32(1e-8), F32(1) / np.where(norm > 0, norm, 1), F32(0)).astype(F32)
    unit = (x * inv[:, None]).astype(F32)
    rotated = np.zeros_like(unit)
    for j in range(dim):
        rotated = (rotated + rotation[None, :, j] * unit[:, j:j + 1]).astype(F32)
    idx = bins(rotated, bounds)
    recon = np.sqrt(grouped_sum_of_squares(codebook[idx].astype(F32))).astype(F32)
    corrected = np.where(recon > F32(1e-8), norm / np.where(recon > 0, recon, 1), norm)
    return pack(idx, bits), corrected.astype(F32)


def pack_scaled(rotated, norms, scale, bounds, codebook, bits):
    calibrated = (rotated / scale[None, :]).astype(F32)
    idx = bins(calibrated, bounds)
    recon = np.sqrt(grouped_sum_of_squares((codebook[idx] * scale[None, :]).astype(F32)))
    corrected = np.where(recon > F32(1e-8), norms / np.where(recon > 0, recon, 1), norms)
    return pack(idx, bits), corrected.astype(F32)


# ----- attention over codes -----

def decoded(words, norms, codebook, dim, bits):
    return codebook[unpack(words, dim, bits)].astype(np.float64) * norms[..., None]


def kv_of(q, chunk, repeat):
    return (q // chunk) // repeat


def score_ref(q_rot, words, norms, codebook, tokens, repeat, chunk, bits):
    dim = q_rot.shape[1]
    keys = decoded(words[:, :tokens], norms[:, :tokens], codebook, dim, bits)
    rows = np.arange(q_rot.shape[0])
    return np.einsum("qd,qtd->qt", q_rot.astype(np.float64), keys[kv_of(rows, chunk, repeat)])


def attention_ref(q_rot, keys, values, repeat, chunk, bounds=None, rotation=None):
    """keys and values decoded [KVRows, T, dim]; q row r attends kv (r // chunk) // repeat."""
    rows = q_rot.shape[0]
    out = np.zeros((rows, values.shape[2]))
    for r in range(rows):
        kv = kv_of(r, chunk, repeat)
        s = keys[kv] @ q_rot[r].astype(np.float64)
        if bounds is not None:
            s = s[: bounds[r] + 1]
        p = np.exp(s - s.max())
        p /= p.sum()
        out[r] = p @ values[kv][: len(p)]
    if rotation is not None:
        out = out @ rotation.astype(np.float64)
    return out.astype(F32)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "turbo_goldens.safetensors"
    rng = np.random.default_rng(20261216)
    arrays = {}

    def put(name, a):
        arrays[name] = np.ascontiguousarray(a)

    # Codebooks and boundaries (the built-in table stands for these).
    for dim, bits in [(64, 2), (64, 3), (64, 4), (128, 2), (128, 3), (128, 4), (256, 2),
                      (256, 3), (256, 4), (96, 3), (112, 2), (128, 1)]:
        c = build_codebook(dim, bits)
        put(f"codebook_{dim}_{bits}", c)
        put(f"boundaries_{dim}_{bits}", boundaries_of(c))
    put("hadamard_8", hadamard(8))

    # Walsh-Hadamard encode: (dim, bits) with a zero vector in the last row.
    for dim, bits in [(128, 4), (64, 3), (16, 2)]:
        x = rng.standard_normal((40, dim)).astype(F32)
        x[-1] = 0
        signs = np.where(rng.random(dim) > 0.5, F32(1), F32(-1)).astype(F32)
        c = build_codebook(dim, bits) if dim != 16 else np.array(
            [-0.4, -0.12, 0.12, 0.4], dtype=F32)
        b = boundaries_of(c)
        words, norms = encode_wht(x, signs, b, bits)
        tag = f"wht_{dim}_{bits}"
        put(tag + "_input", x)
        put(tag + "_signs", signs)
        put(tag + "_boundaries", b)
        put(tag + "_packed", words)
        put(tag + "_norms", norms)

    # Dense encode, dimension 96 with a random orthogonal rotation, 3 bits.
    dim, bits = 96, 3
    q, r = np.linalg.qr(rng.standard_normal((dim, dim)))
    rotation = (q * np.sign(np.diag(r))[None, :]).astype(F32)
    c = build_codebook(dim, bits)
    b = boundaries_of(c)
    x = rng.standard_normal((33, dim)).astype(F32)
    x[-1] = 0
    words, norms = encode_dense(x, rotation, b, c, bits)
    put("dense_input", x)
    put("dense_rotation", rotation)
    put("dense_boundaries", b)
    put("dense_codebook", c)
    put("dense_packed", words)
    put("dense_norms", norms)

    # Scaled pack, dimension 128, 4 bits.
    dim, bits = 128, 4
    c = build_codebook(dim, bits)
    b = boundaries_of(c)
    unit = rng.standard_normal((24, dim)).astype(F32)
    unit /= np.linalg.norm(unit, axis=1, keepdims=True).astype(F32)
    unit = unit.astype(F32)
    norms_in = (rng.random(24) * 3 + 0.1).astype(F32)
    scale = (rng.random(dim) * 1.5 + 0.5).astype(F32)
    words, norms = pack_scaled(unit, norms_in, scale, b, c, bits)
    put("scaled_rotated", unit)
    put("scaled_norms_in", norms_in)
    put("scaled_scale", scale)
    put("scaled_boundaries", b)
    put("scaled_codebook", c)
    put("scaled_packed", words)
    put("scaled_norms", norms)

    # Attention over codes: KV rows of packed keys and values with spare capacity (S > T).
    def codes(kv_rows, capacity, dim, bits, cb):
        idx = rng.integers(0, 1 << bits, size=(kv_rows * capacity, dim))
        words = pack(idx, bits).reshape(kv_rows, capacity, -1)
        norms = (rng.random((kv_rows, capacity)) * 2 + 0.2).astype(F32)
        return words, norms

    dim, kb, vb = 64, 4, 3
    kcb = build_codebook(dim, kb)
    vcb = build_codebook(dim, vb)
    tokens, capacity, repeat, chunk, kv_rows = 70, 80, 2, 3, 2
    kw, kn = codes(kv_rows, capacity, dim, kb, kcb)
    vw, vn = codes(kv_rows, capacity, dim, vb, vcb)
    rows = kv_rows * repeat * chunk
    q = (rng.standard_normal((rows, dim)) * 2).astype(F32)
    scores = score_ref(q, kw, kn, kcb, tokens, repeat, chunk, kb).astype(F32)
    weights = np.exp(scores - scores.max(axis=1, keepdims=True))
    weights = (weights / weights.sum(axis=1, keepdims=True)).astype(F32)
    weights[0, :10] = F32(5e-7)  # below the skip threshold
    vdec = decoded(vw[:, :tokens], vn[:, :tokens], vcb, dim, vb)
    rws = np.arange(rows)
    w_used = np.where(weights >= F32(1e-6), weights, 0).astype(np.float64)
    value_out = np.einsum("qt,qtd->qd", w_used, vdec[kv_of(rws, chunk, repeat)]).astype(F32)
    for name, a in [("sv_q", q), ("sv_key_packed", kw), ("sv_key_norms", kn), ("sv_key_codebook", kcb),
                    ("sv_val_packed", vw), ("sv_val_norms", vn), ("sv_val_codebook", vcb),
                    ("sv_scores", scores), ("sv_weights", weights), ("sv_values", value_out)]:
        put(name, a)

    # Flash: decode (8 query rows over 2 KV rows, 150 tokens), with a value rotation.
    dim, kb, vb = 64, 4, 2
    kcb = build_codebook(dim, kb)
    vcb = build_codebook(dim, vb)
    tokens, capacity, kv_rows, repeat = 150, 160, 2, 4
    kw, kn = codes(kv_rows, capacity, dim, kb, kcb)
    vw, vn = codes(kv_rows, capacity, dim, vb, vcb)
    kn = (kn * 4).astype(F32)
    q = rng.standard_normal((kv_rows * repeat, dim)).astype(F32)
    signs = np.where(rng.random(dim) > 0.5, F32(1), F32(-1)).astype(F32)
    rot = (hadamard(dim) * signs[None, :] / np.sqrt(F32(dim))).astype(F32)
    keys = decoded(kw[:, :tokens], kn[:, :tokens], kcb, dim, kb)
    vals = decoded(vw[:, :tokens], vn[:, :tokens], vcb, dim, vb)
    for name, a in [("fl_q", q), ("fl_key_packed", kw), ("fl_key_norms", kn), ("fl_key_codebook", kcb),
                    ("fl_val_packed", vw), ("fl_val_norms", vn), ("fl_val_codebook", vcb),
                    ("fl_rotation", rot),
                    ("fl_out", attention_ref(q, keys, vals, repeat, 1)),
                    ("fl_out_rotated", attention_ref(q, keys, vals, repeat, 1, rotation=rot))]:
        put(name, a)
    # Causal flash: 2 heads per KV row, chunk of 4 positions, 70 tokens (queries at 66 .. 69).
    for tag, q_heads in [("causal_grouped", 4), ("causal_plain", 3)]:
        kv_heads = 2 if q_heads == 4 else 1
        rep = q_heads // kv_heads
        chunk = 4
        tokens = 70
        kw2, kn2 = codes(kv_heads, tokens, dim, kb, kcb)
        vw2, vn2 = codes(kv_heads, tokens, dim, vb, vcb)
        rows = q_heads * chunk
        qc = rng.standard_normal((rows, dim)).astype(F32)
        bounds = [tokens - chunk + (r % chunk) for r in range(rows)]
        keys2 = decoded(kw2, kn2, kcb, dim, kb)
        vals2 = decoded(vw2, vn2, vcb, dim, vb)
        for name, a in [("q", qc), ("key_packed", kw2), ("key_norms", kn2), ("val_packed", vw2),
                        ("val_norms", vn2),
                        ("out", attention_ref(qc, keys2, vals2, rep, chunk, bounds, rot))]:
            put(f"{tag}_{name}", a)

    # Raw keys and 8-bit affine keys (decode), values as codes, rotation fused in pass 2.
    tokens, kv_rows, repeat, group = 100, 2, 2, 32
    raw = rng.standard_normal((kv_rows, 110, dim)).astype(F32)
    vw3, vn3 = codes(kv_rows, 110, dim, vb, vcb)
    vals3 = decoded(vw3[:, :tokens], vn3[:, :tokens], vcb, dim, vb)
    q3 = rng.standard_normal((kv_rows * repeat, dim)).astype(F32)
    put("rawk_keys", raw)
    put("rawk_q", q3)
    put("rawk_val_packed", vw3)
    put("rawk_val_norms", vn3)
    put("rawk_out", attention_ref(q3, raw[:, :tokens].astype(np.float64), vals3, repeat, 1,
                                  rotation=rot))
    raw16 = raw.astype(np.float16)
    put("rawk_keys_f16", raw16)
    put("rawk_out_f16", attention_ref(q3, raw16[:, :tokens].astype(np.float64), vals3, repeat, 1,
                                      rotation=rot))
    byte = rng.integers(0, 256, size=(kv_rows, 110, dim)).astype(np.uint32)
    words = (byte.reshape(kv_rows, 110, dim // 4, 4) << (np.arange(4, dtype=np.uint32) * 8)).sum(
        axis=-1).astype(np.uint32)
    scales = (rng.random((kv_rows, 110, dim // group)) * 0.02).astype(F32)
    biases = (rng.standard_normal((kv_rows, 110, dim // group)) * 0.5).astype(F32)
    dec = (np.repeat(scales, group, axis=-1) * byte + np.repeat(biases, group, axis=-1))
    put("affk_words", words)
    put("affk_scales", scales)
    put("affk_biases", biases)
    put("affk_out", attention_ref(q3, dec[:, :tokens].astype(np.float64), vals3, repeat, 1,
                                  rotation=rot))

    write_safetensors(out_path, arrays)


def write_safetensors(path, arrays):
    kinds = {np.dtype(np.float32): "F32", np.dtype(np.uint32): "U32",
             np.dtype(np.float16): "F16"}
    header = {}
    offset = 0
    blobs = []
    for name in sorted(arrays):
        a = arrays[name]
        data = a.tobytes()
        header[name] = {"dtype": kinds[a.dtype], "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


if __name__ == "__main__":
    main()
