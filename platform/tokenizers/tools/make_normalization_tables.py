#!/usr/bin/env python3
"""Writes tokenizers/NormalizationTables.cpp: the Unicode normalization data of the reference
tokenizers (canonical combining classes, full canonical and compatibility decompositions, and the
canonical compositions), read off the reference itself.

The reference normalizes with tables of Unicode 9.0, far older than ICU's: marks assigned since
have combining class 0 there, and characters assigned since neither decompose nor compose. So the
library carries the reference's data instead of asking ICU. Decompositions and compositions are
probed code point by code point with the reference's NFD, NFKD and NFC normalizers; the combining
classes are this Python's where the reference reorders a mark (the classes of assigned characters
never change), 0 where it does not. The data is then checked against the reference on every code
point, every pair of marks and seeded stacks of marks, jamo and composable letters, with a
normalizer written here from the data alone. Usage (the tables were made with tokenizers 0.23.3):
    /tmp/goldens-venv/bin/python tokenizers/tools/make_normalization_tables.py
"""

import json
import os
import random
import sys
import unicodedata

from tokenizers import normalizers

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "NormalizationTables.cpp")
GOLDEN = os.path.join(HERE, "..", "tests", "golden", "normalization.json")
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import cpp_tables  # noqa: E402
from cpp_tables import ranges, rows, write_source  # noqa: E402
FORMS = {name: getattr(normalizers, name)() for name in ("NFC", "NFD", "NFKC", "NFKD")}
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
S_COUNT = L_COUNT * V_COUNT * T_COUNT


def scalars():
    # U+000A separates the probes of one batch; it normalizes to itself.
    return [cp for cp in cpp_tables.scalars() if cp != 0x0A]


def reference(form, texts):
    """The reference's normalization of each text (none may hold U+000A), in one call."""
    out = FORMS[form].normalize_str("\n".join(texts)).split("\n")
    assert len(out) == len(texts)
    return out


def is_hangul_syllable(cp):
    return S_BASE <= cp < S_BASE + S_COUNT


def decompositions():
    points = scalars()
    texts = [chr(cp) for cp in points]
    nfd = dict(zip(points, reference("NFD", texts)))
    nfkd = dict(zip(points, reference("NFKD", texts)))
    nfc = dict(zip(points, reference("NFC", texts)))
    canonical, compatibility = {}, {}
    for cp in points:
        if is_hangul_syllable(cp):
            continue  # decomposed and composed by the algorithm, checked below
        if nfd[cp] != chr(cp):
            canonical[cp] = [ord(c) for c in nfd[cp]]
        if nfkd[cp] != nfd[cp]:
            compatibility[cp] = [ord(c) for c in nfkd[cp]]
    return canonical, compatibility, nfc


def combining_classes():
    """Marks the reference reorders, with their classes. A mark of class c > 1 moves before a
    following U+0334 (class 1); one of class 1 moves before a preceding U+0301 (class 230)."""
    marks = [cp for cp in scalars() if unicodedata.combining(chr(cp))]
    probes = []
    for cp in marks:
        if unicodedata.combining(chr(cp)) > 1:
            probes.append("a" + chr(cp) + "\u0334")
        else:
            probes.append("a\u0301" + chr(cp))
    out = {}
    for cp, probe, result in zip(marks, probes, reference("NFD", probes)):
        if result != probe:
            out[cp] = unicodedata.combining(chr(cp))
    return out


def compositions(canonical, nfc):
    """Primary composites: characters NFC keeps whose decomposition ends in one more character
    than a composed prefix."""
    candidates = []
    for cp, parts in canonical.items():
        if nfc[cp] == chr(cp) and len(parts) >= 2:
            candidates.append((cp, parts))
    prefixes = reference("NFC", ["".join(chr(c) for c in parts[:-1]) for _, parts in candidates])
    out = {}
    for (cp, parts), prefix in zip(candidates, prefixes):
        assert len(prefix) == 1, hex(cp)
        out[(ord(prefix), parts[-1])] = cp
    pairs = sorted(out)
    composed = reference("NFC", [chr(a) + chr(b) for a, b in pairs])
    assert all(r == chr(out[p]) for p, r in zip(pairs, composed))
    return out


class Normalizer:
    """A normalizer from the generated data alone, to check it against the reference."""

    def __init__(self, ccc, canonical, compatibility, composed):
        self.ccc, self.canonical, self.compatibility, self.composed = (
            ccc, canonical, compatibility, composed)

    def decompose(self, text, compat):
        out = []
        for c in text:
            cp = ord(c)
            if is_hangul_syllable(cp):
                s = cp - S_BASE
                out += [L_BASE + s // (V_COUNT * T_COUNT), V_BASE + s % (V_COUNT * T_COUNT) // T_COUNT]
                if s % T_COUNT:
                    out.append(T_BASE + s % T_COUNT)
            elif compat and cp in self.compatibility:
                out += self.compatibility[cp]
            else:
                out += self.canonical.get(cp, [cp])
        # Canonical order: stable sort of each run of nonzero classes.
        i = 0
        while i < len(out):
            if self.ccc.get(out[i], 0) == 0:
                i += 1
                continue
            j = i
            while j < len(out) and self.ccc.get(out[j], 0) != 0:
                j += 1
            out[i:j] = sorted(out[i:j], key=lambda c: self.ccc[c])
            i = j
        return out

    def compose(self, cps):
        out = []
        starter = None  # index in out of the last starter
        last_class = -1
        for cp in cps:
            cls = self.ccc.get(cp, 0)
            # Not blocked: right after the starter, or after marks of lower classes only.
            if starter is not None and (len(out) - 1 == starter or 0 < last_class < cls):
                s = out[starter]
                joined = None
                if L_BASE <= s < L_BASE + L_COUNT and V_BASE <= cp < V_BASE + V_COUNT:
                    joined = S_BASE + ((s - L_BASE) * V_COUNT + cp - V_BASE) * T_COUNT
                elif (is_hangul_syllable(s) and (s - S_BASE) % T_COUNT == 0
                      and T_BASE < cp < T_BASE + T_COUNT):
                    joined = s + cp - T_BASE
                else:
                    joined = self.composed.get((s, cp))
                if joined is not None:
                    out[starter] = joined
                    continue
            if cls == 0:
                starter = len(out)
            last_class = cls
            out.append(cp)
        return out

    def normalize(self, form, text):
        cps = self.decompose(text, form in ("NFKC", "NFKD"))
        if form in ("NFC", "NFKC"):
            cps = self.compose(cps)
        return "".join(chr(c) for c in cps)


def check(normalizer, ccc, composed):
    marks = sorted(set(ccc) | {cp for cp in scalars() if unicodedata.combining(chr(cp))})
    texts = [chr(cp) for cp in scalars()]
    texts += ["a" + chr(m) + chr(n) for m in marks for n in marks]
    texts += [chr(a) + chr(b) for a, b in composed]
    # Decompositions of the current Unicode, which the reference may not have.
    for cp in scalars():
        parts = unicodedata.decomposition(chr(cp)).split()
        if parts and not parts[0].startswith("<"):
            texts.append("".join(chr(int(p, 16)) for p in parts))
    rng = random.Random(20261216)
    letters = [chr(a) for a, _ in composed] + list("aeouAEOUsSzZ") + ["\u1100", "\u1161", "\u11a8",
                                                                       "\uac00", "\uac01"]
    pool = [chr(m) for m in marks] + ["\u1161", "\u11a8", "\u11c2", "\u0345", "\u0f71", "\u0f72"]
    for _ in range(20000):
        text = rng.choice(letters) + "".join(rng.choice(pool) for _ in range(rng.randint(1, 5)))
        texts.append(text + rng.choice(letters) + rng.choice(pool))
    for form in FORMS:
        for text, expected in zip(texts, reference(form, texts)):
            got = normalizer.normalize(form, text)
            assert got == expected, (form, [hex(ord(c)) for c in text], [hex(ord(c)) for c in got],
                                     [hex(ord(c)) for c in expected])
    return len(texts)


def write_golden(ccc, composed):
    """The texts where the reference and this Python's newer Unicode part, with the reference's
    four forms of each: single characters, marks the reference gives class 0, decomposition pairs
    it does not compose, Hangul, and seeded stacks."""
    singles = [chr(cp) for cp in scalars()]
    changed = set()
    for form in FORMS:
        changed |= {c for c, result in zip(singles, reference(form, singles))
                    if unicodedata.normalize(form, c) != result}
    texts = [c for c in singles if c in changed]
    for cp in scalars():
        cls = unicodedata.combining(chr(cp))
        if cls and cp not in ccc:
            texts.append("a" + chr(cp) + "\u0323\u0334" if cls > 1 else "a\u0301" + chr(cp))
    for cp in scalars():
        parts = unicodedata.decomposition(chr(cp)).split()
        if len(parts) == 2 and not parts[0].startswith("<"):
            pair = tuple(int(p, 16) for p in parts)
            if pair not in composed and unicodedata.normalize("NFC", chr(cp)) == chr(cp):
                texts.append("".join(chr(p) for p in pair))
    texts += ["\u1100\u1161\u11a8", "\uac00\u11a8", "\uac01\u11a8", "\u1100\u0301\u1161",
              "\ud55c\uad6d\uc5b4"]
    rng = random.Random(20261217)
    pool = ["\u0301", "\u0323", "\u0334", "\u0345", "\u0308", "\u05b0", "\u0f71", "\u0f72",
            "\u1ac1", "\u0898", "\U00010efd", "\u1dfa", "\u302a", "\u0e38"]
    for _ in range(30):
        texts.append(rng.choice("aeoAOsuy\u0391\u03c9\u0433")
                     + "".join(rng.choice(pool) for _ in range(rng.randint(2, 5))))
    results = {form: reference(form, texts) for form in FORMS}
    cases = [{"text": t, **{form.lower(): results[form][i] for form in FORMS}}
             for i, t in enumerate(texts)]
    with open(GOLDEN, "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False, indent=0)
        f.write("\n")
    return len(cases)


def main():
    canonical, compatibility, nfc = decompositions()
    ccc = combining_classes()
    composed = compositions(canonical, nfc)
    checked = check(Normalizer(ccc, canonical, compatibility, composed), ccc, composed)
    print(f"{len(ccc)} marks, {len(canonical)} canonical and {len(compatibility)} compatibility "
          f"decompositions, {len(composed)} compositions; {checked} texts match the reference; "
          f"{write_golden(ccc, composed)} golden cases")

    sequences = []
    offsets = {}

    def offset_of(parts):
        key = tuple(parts)
        if key not in offsets:
            offsets[key] = len(sequences)
            sequences.extend(parts)
        return offsets[key]

    def decomposition_rows(table):
        return rows(["{0x%X, %d, %d}," % (cp, offset_of(parts), len(parts))
                     for cp, parts in sorted(table.items())], 4)

    canonical_rows = decomposition_rows(canonical)
    compatibility_rows = decomposition_rows(compatibility)
    lines = [
        "// Generated by tools/make_normalization_tables.py from the reference tokenizers (0.23.3);",
        "// do not edit.",
        "",
        '#include "tokenizers/NormalizationTables.h"',
        "",
        "namespace tokenizers::text::tables {",
        "",
        "const CombiningClass kCombiningClasses[] = {",
    ]
    lines += rows(["{0x%X, 0x%X, %d}," % tuple(r) for r in ranges(ccc)], 4)
    lines += ["};",
              "const std::span<const CombiningClass> combiningClasses(kCombiningClasses);",
              "",
              "const Decomposition kCanonical[] = {"]
    lines += canonical_rows
    lines += ["};",
              "const std::span<const Decomposition> canonicalDecompositions(kCanonical);",
              "",
              "const Decomposition kCompatibility[] = {"]
    lines += compatibility_rows
    lines += ["};",
              "const std::span<const Decomposition> compatibilityDecompositions(kCompatibility);",
              "",
              "const char32_t kDecomposed[] = {"]
    lines += rows(["0x%X," % cp for cp in sequences], 8)
    lines += ["};",
              "const std::span<const char32_t> decomposed(kDecomposed);",
              "",
              "const Composition kCompositions[] = {"]
    lines += rows(["{0x%X, 0x%X, 0x%X}," % (a, b, composed[(a, b)]) for a, b in sorted(composed)], 4)
    lines += ["};",
              "const std::span<const Composition> compositions(kCompositions);",
              "",
              "}  // namespace tokenizers::text::tables"]
    write_source(OUT, lines)


if __name__ == "__main__":
    main()
