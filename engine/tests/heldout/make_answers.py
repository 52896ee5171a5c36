#!/usr/bin/env python3
"""Asks the service, with the real SmolLM2 folder, for an answer under each of the forty schemas
of schemas.json, checks every answer it gives with Python's jsonschema (draft 2020-12, formats
as annotations), and writes answers.json beside this script. Exits 1 when an answer is no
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
invalid = 0
golden = {}
for entry in schemas:
    name = entry["name"]
    answer = answers[name]
    if "text" in answer:
        validator = jsonschema.Draft202012Validator(entry["schema"])
        errors = list(validator.iter_errors(json.loads(answer["text"])))
        verdict = "valid" if not errors else "invalid: " + errors[0].message
        invalid += bool(errors)
        golden[name] = {"text": answer["text"], "jsonschema": verdict}
    else:
        verdict = answer["failure"]
        golden[name] = answer
    print(f"{name:20} {verdict}")

(here / "answers.json").write_text(json.dumps(golden, indent=1, ensure_ascii=False) + "\n")
print(f"{len(schemas) - invalid} of {len(schemas)} without an invalid answer")
sys.exit(1 if invalid else 0)
