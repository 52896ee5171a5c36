"""Writes the seeds of NativeAdapter and LoRATrainingResume from tiny-lora-llama's PEFT adapter
(every projection of both layers, rank 4, scale 2) in the native layout: the arrays renamed to
the model's parameter paths and A and B transposed.

- NativeAdapter/<name>: adapter_config.json, a NUL byte, adapters.safetensors: the adapter as
  LoRA over both layers, as DoRA with unit magnitudes, and over the last layer alone.
- LoRATrainingResume/<name>: the adapters.safetensors a training run over both layers writes
  (every projection), and one holding the attention projections alone.

    python3 make_adapter_seeds.py FIXTURES_DIR
"""

import array
import json
import pathlib
import struct
import sys

fixtures = pathlib.Path(sys.argv[1])
corpus = pathlib.Path(__file__).parent / "corpus"
PREFIX = "base_model.model."


def read_safetensors(path):
    raw = path.read_bytes()
    length = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + length])
    header.pop("__metadata__", None)
    body = raw[8 + length:]
    tensors = {}
    for name, entry in header.items():
        assert entry["dtype"] == "F32"
        begin, end = entry["data_offsets"]
        values = array.array("f")
        values.frombytes(body[begin:end])
        tensors[name] = (entry["shape"], values)
    return tensors


def write_safetensors(tensors):
    header, body, offset = {}, bytearray(), 0
    for name in sorted(tensors):
        shape, values = tensors[name]
        data = values.tobytes()
        header[name] = {"dtype": "F32", "shape": shape, "data_offsets": [offset, offset + len(data)]}
        body += data
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + bytes(body)


def transposed(shape, values):
    rows, columns = shape
    out = array.array("f", [0.0]) * len(values)
    for r in range(rows):
        for c in range(columns):
            out[c * rows + r] = values[r * columns + c]
    return [columns, rows], out


peft = read_safetensors(fixtures / "tiny-lora-llama" / "peft" / "adapter_model.safetensors")
native = {}
for name, (shape, values) in peft.items():
    path = name[len(PREFIX):] if name.startswith(PREFIX) else name
    for source, target in ((".lora_A.weight", ".lora_a"), (".lora_B.weight", ".lora_b")):
        if path.endswith(source):
            native[path[:-len(source)] + target] = transposed(shape, values)
keys = sorted({".".join(name.split(".")[3:5]) for name in native})


def configuration(layers, kind):
    return json.dumps({"num_layers": layers, "fine_tune_type": kind,
                       "lora_parameters": {"rank": 4, "scale": 2.0, "dropout": 0.0, "keys": keys}},
                      separators=(",", ":")).encode()


def magnitudes(tensors):
    out = dict(tensors)
    for name, (shape, _) in tensors.items():
        if name.endswith(".lora_b"):
            out[name[:-len(".lora_b")] + ".m"] = ([shape[1]], array.array("f", [1.0]) * shape[1])
    return out


last_layer = {name: value for name, value in native.items() if name.startswith("model.layers.1.")}
adapters = corpus / "NativeAdapter"
adapters.mkdir(parents=True, exist_ok=True)
for name, layers, kind, tensors in (("lora", 2, "lora", native),
                                    ("dora", 2, "dora", magnitudes(native)),
                                    ("lora-last-layer", 1, "lora", last_layer)):
    (adapters / name).write_bytes(configuration(layers, kind) + b"\0" + write_safetensors(tensors))

resume = corpus / "LoRATrainingResume"
resume.mkdir(parents=True, exist_ok=True)
(resume / "every-projection").write_bytes(write_safetensors(native))
attention = {name: value for name, value in native.items() if ".self_attn." in name}
(resume / "attention-projections").write_bytes(write_safetensors(attention))
