#!/usr/bin/env python3
"""Writes validator_cases.json: random schemas inside the subset that the tool schema
validator understands, values to check against them, and the verdict of the reference
validator (jsonschema's Draft 2020-12 validator). The C++ test compares its own verdicts
with these; CI reads only the committed file. Run with the pinned reference installed:

  pip install --require-hashes -r requirements.txt
  python3 make_validator_goldens.py
"""

import json
import os
import random
from importlib import metadata

import jsonschema
from jsonschema import _utils

REFERENCE_VERSION = "4.26.0"  # as pinned in requirements.txt
SEED = 20240611
SCHEMAS = 160
VALUES_PER_SCHEMA = 5
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "validator_cases.json")

TYPES = ["null", "boolean", "string", "object", "array", "number", "integer"]
KEYS = ["a", "b", "c", "d e", "1x", "é"]
STRINGS = ["", "a", "ab", "abc", "abcd", "é", "\U0001F600x", "1", "a b"]
NUMBERS = [-3, -1, 0, 1, 2, 3, 10, 0.1, 0.5, 2.5, -1.5, 3.0, 0.30000000000000004, 1e3]


def distinct(values):
    """The values without repeats under JSON Schema equality (1 == 1.0, true != 1)."""
    out = []
    for value in values:
        if not any(_utils.equal(value, seen) for seen in out):
            out.append(value)
    return out


def random_value(rng, depth=0):
    kind = rng.choice(["null", "bool", "int", "float", "string", "string", "array", "object"]
                      if depth < 2 else ["null", "bool", "int", "float", "string"])
    if kind == "null":
        return None
    if kind == "bool":
        return rng.choice([True, False])
    if kind == "int":
        return rng.choice([n for n in NUMBERS if isinstance(n, int)])
    if kind == "float":
        return rng.choice([n for n in NUMBERS if isinstance(n, float)])
    if kind == "string":
        return rng.choice(STRINGS)
    if kind == "array":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {key: random_value(rng, depth + 1) for key in rng.sample(KEYS, rng.randint(0, 3))}


def random_schema(rng, depth=0):
    if depth > 0 and rng.random() < 0.08:
        return rng.choice([True, False])
    schema = {}
    family = rng.choice(TYPES + [None])
    if family and rng.random() < 0.85:
        if rng.random() < 0.2:
            schema["type"] = distinct([family, rng.choice(TYPES)])
        else:
            schema["type"] = family
    if family in ("number", "integer", None) and rng.random() < 0.7:
        for key in rng.sample(["minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"],
                              rng.randint(1, 2)):
            schema[key] = rng.choice(NUMBERS)
    if family in ("string", None) and rng.random() < 0.6:
        for key in rng.sample(["minLength", "maxLength"], rng.randint(1, 2)):
            schema[key] = rng.randint(0, 4)
    if family == "array" or (family is None and rng.random() < 0.2):
        if rng.random() < 0.5:
            schema["minItems"] = rng.randint(0, 3)
        if rng.random() < 0.4:
            schema["maxItems"] = rng.randint(0, 3)
        if rng.random() < 0.4:
            schema["uniqueItems"] = rng.choice([True, False])
        if depth < 3 and rng.random() < 0.7:
            schema["items"] = random_schema(rng, depth + 1)
    if family == "object" or (family is None and rng.random() < 0.2):
        names = rng.sample(KEYS, rng.randint(0, 3))
        if depth < 3:
            schema["properties"] = {name: random_schema(rng, depth + 1) for name in names}
        if rng.random() < 0.6:
            schema["required"] = rng.sample(KEYS, rng.randint(0, 2))
        if rng.random() < 0.5:
            schema["additionalProperties"] = (rng.choice([True, False]) if depth >= 3 or
                                              rng.random() < 0.6 else
                                              random_schema(rng, depth + 1))
    if rng.random() < 0.12:
        schema["enum"] = distinct([random_value(rng, 1) for _ in range(rng.randint(1, 4))])
    if rng.random() < 0.06:
        schema["const"] = random_value(rng, 1)
    if depth < 2 and rng.random() < 0.2:
        keyword = rng.choice(["anyOf", "oneOf", "allOf"])
        schema[keyword] = [random_schema(rng, depth + 1) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.1:
        schema["description"] = "annotation"
    return schema


def guided_value(rng, schema, depth=0):
    """A value more likely than a random one to pass the schema."""
    if not isinstance(schema, dict):
        return random_value(rng, depth)
    if "const" in schema and rng.random() < 0.7:
        return schema["const"]
    if "enum" in schema and rng.random() < 0.7:
        return rng.choice(schema["enum"])
    family = schema.get("type")
    if isinstance(family, list):
        family = rng.choice(family)
    if family == "object" or (family is None and "properties" in schema):
        properties = schema.get("properties", {})
        names = set(schema.get("required", [])) | set(rng.sample(sorted(properties), len(properties)))
        return {name: guided_value(rng, properties.get(name, {}), depth + 1) for name in sorted(names)}
    if family == "array" or (family is None and "items" in schema):
        count = rng.randint(schema.get("minItems", 0), max(schema.get("minItems", 0), 3))
        return [guided_value(rng, schema.get("items", {}), depth + 1) for _ in range(count)]
    if family in ("number", "integer"):
        return rng.choice(NUMBERS)
    if family == "string":
        return rng.choice(STRINGS)
    if family == "boolean":
        return rng.choice([True, False])
    if family == "null":
        return None
    return random_value(rng, depth)


def main():
    version = metadata.version("jsonschema")
    if version != REFERENCE_VERSION:
        raise SystemExit(f"jsonschema {version} installed, {REFERENCE_VERSION} pinned")
    rng = random.Random(SEED)
    validator = jsonschema.Draft202012Validator
    cases = []
    for _ in range(SCHEMAS):
        schema = random_schema(rng)
        validator.check_schema(schema)
        for index in range(VALUES_PER_SCHEMA):
            value = guided_value(rng, schema) if index < 3 else random_value(rng)
            cases.append({"schema": schema, "value": value,
                          "valid": validator(schema).is_valid(value)})
    document = {
        "reference": "jsonschema " + version + ", Draft 2020-12",
        "seed": SEED,
        "cases": cases,
    }
    with open(OUT, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=None, separators=(",", ":"), ensure_ascii=True)
        out.write("\n")
    valid = sum(case["valid"] for case in cases)
    print(f"{len(cases)} cases, {valid} valid, {len(cases) - valid} invalid -> {OUT}")


if __name__ == "__main__":
    main()
