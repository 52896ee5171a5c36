#!/usr/bin/env python3
"""Asks the service, with the real SmolLM2 folder, for an answer under each of the forty schemas
of schemas.json, checks every answer with Python's jsonschema (draft 2020-12, formats as
annotations), and records them in answers.json beside this script: for each schema the list of
every answer recorded so far (a new one is added, an old one kept), each text with its verdict.
The backend test compares the answers it is given with these records, so that an answer counts
only when an independent validator found it valid. Exits 1 when an answer of this run is no
document of its schema.

The asking is done by the backend test in its writing mode, which sends all forty requests
instead of every fifth one:
    python3 engine/tests/heldout/make_answers.py [BUILD_FOLDER]
Needs jsonschema (Debian's python3-jsonschema, or pip install jsonschema) and a release build
of engine_GuidedBackend_test.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

here = pathlib.Path(__file__).resolve().parent
root = here.parents[2]
build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"

with tempfile.TemporaryDirectory() as work:
    written = pathlib.Path(work) / "answers.json"
    subprocess.run(
        [build / "engine" / "engine_GuidedBackend_test",
         "--gtest_filter=GuidedBackendTest.HeldOutSchemasAreAnsweredOnlyWithTheirDocuments"],
        env={**os.environ, "ORLET_HELDOUT_ANSWERS": str(written)}, check=False)
    answers = json.loads(written.read_text())

schemas = json.loads((here / "schemas.json").read_text())
recorded_path = here / "answers.json"
recorded = json.loads(recorded_path.read_text()) if recorded_path.exists() else {}


def verdict(schema, text):
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(json.loads(text)))
    return "valid" if not errors else "invalid: " + errors[0].message


def same(a, b):
    if "text" in a and "text" in b:
        return json.loads(a["text"]) == json.loads(b["text"])
    return a.get("failure") == b.get("failure") and "failure" in a


invalid = 0
golden = {}
for entry in schemas:
    name = entry["name"]
    records = [r for r in recorded.get(name, []) if "text" in r or "failure" in r]
    answer = answers[name]
    if not any(same(answer, r) for r in records):
        records.append(answer)
    for record in records:
        if "text" in record:
            record["jsonschema"] = verdict(entry["schema"], record["text"])
    now = next(r for r in records if same(answer, r))
    invalid += now.get("jsonschema", "valid") != "valid"
    golden[name] = records
    print(f"{name:20} {now.get('jsonschema', now.get('failure'))}")

recorded_path.write_text(json.dumps(golden, indent=1, ensure_ascii=False) + "\n")
print(f"{len(schemas) - invalid} of {len(schemas)} without an invalid answer")
sys.exit(1 if invalid else 0)
