"""Shared by the scripts that write generated C++ tables (the tokenizers' character and
normalization tables, jinja's case tables): code points, ranges and rows of entries, and the
source written and laid out as the repository's other sources."""

import shutil
import subprocess


def scalars():
    """Every Unicode scalar value: the code points without the surrogates."""
    return (cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF)


def ranges(values):
    """[first, last, value] runs of consecutive code points with equal values, from a mapping of
    code points to values."""
    out = []
    for cp in sorted(values):
        if out and out[-1][1] == cp - 1 and out[-1][2] == values[cp]:
            out[-1][1] = cp
        else:
            out.append([cp, cp, values[cp]])
    return out


def rows(entries, per_row):
    return ["    " + " ".join(entries[i:i + per_row]) for i in range(0, len(entries), per_row)]


def write_source(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    if shutil.which("clang-format"):
        subprocess.run(["clang-format", "-i", path], check=True)
