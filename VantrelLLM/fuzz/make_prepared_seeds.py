"""Writes the seeds of ParoQuantPreparedCheckpoint: the tiny ParoQuant folders' weights as
prepared checkpoints carrying the manifest of the fuzz target's stand-in sources (config.json of
2 bytes, model.safetensors of 8 bytes, both written at 1,700,000,000 s).

    python3 make_prepared_seeds.py FIXTURES_DIR
"""

import json
import pathlib
import struct
import sys

fixtures = pathlib.Path(sys.argv[1])
out = pathlib.Path(__file__).parent / "corpus" / "ParoQuantPreparedCheckpoint"
out.mkdir(parents=True, exist_ok=True)
mtime = 1_700_000_000 * 1_000_000_000
manifest = {"formatVersion": 1, "sources": [
    {"name": "config.json", "size": 2, "mtimeNs": mtime},
    {"name": "model.safetensors", "size": 8, "mtimeNs": mtime}]}

for name in ["tiny-paroquant-dense", "tiny-paroquant-qwen35"]:
    raw = (fixtures / name / "model.safetensors").read_bytes()
    length = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + length])
    header["__metadata__"] = {"paroquant.prepared_checkpoint.manifest":
                              json.dumps(manifest, separators=(",", ":"))}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    (out / name).write_bytes(struct.pack("<Q", len(text)) + text + raw[8 + length:])
