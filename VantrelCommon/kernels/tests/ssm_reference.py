#!/usr/bin/env python3
"""ssm_goldens.safetensors: random inputs of the state-space scan and their outputs by the plain
recurrence, position after position, in float64 (numpy only). Per row b, head k (group
k // (h // g)) and position t: dt = clip(softplus(dt_raw + dt_bias), lo, hi),
state = exp(-exp(A_log) * dt) * state + dt * x[t] B[t]^T, y[t] = state C[t] + D * x[t].
Case "full": 300 positions from an incoming state; case "ragged": the same inputs with row 1
ending after 100 positions (lengths [300, 100]). Run: python3 ssm_reference.py (numpy 2.4.6)."""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../VantrelLLM/tests/fixtures"))
from make_tiny_decoders import write_safetensors  # noqa: E402
B, L, H, DH, G, N = 2, 300, 4, 8, 2, 48
LIMIT = (0.001, 4.0)


def scan(x, a_log, bm, cm, d, dt_raw, dt_bias, state, lengths):
    y = np.zeros_like(x)
    state = state.copy()
    r = H // G
    for b in range(B):
        for t in range(L):
            if t >= lengths[b]:
                continue
            for k in range(H):
                dt = np.logaddexp(dt_raw[b, t, k] + dt_bias[k], 0.0)
                dt = min(max(dt, LIMIT[0]), LIMIT[1])
                da = np.exp(-np.exp(a_log[k]) * dt)
                grp = k // r
                state[b, k] = da * state[b, k] + dt * np.outer(x[b, t, k], bm[b, t, grp])
                y[b, t, k] = state[b, k] @ cm[b, t, grp] + d[k] * x[b, t, k]
    return y, state


def main():
    rng = np.random.default_rng(1501)
    f = lambda *shape, s=1.0: (s * rng.standard_normal(shape)).astype(np.float32)
    inputs = {
        "x": f(B, L, H, DH), "A_log": f(H, s=0.5), "B": f(B, L, G, N, s=0.3),
        "C": f(B, L, G, N, s=0.3), "D": f(H), "dt": f(B, L, H), "dt_bias": f(H, s=0.5),
        "state": f(B, H, DH, N, s=0.5),
    }
    args = [inputs[k].astype(np.float64) for k in
            ("x", "A_log", "B", "C", "D", "dt", "dt_bias", "state")]
    out = dict(inputs)
    for name, lengths in (("full", [L, L]), ("ragged", [L, 100])):
        y, state = scan(*args, lengths)
        out[name + ".y"] = y.astype(np.float32)
        out[name + ".state"] = state.astype(np.float32)
    write_safetensors(os.path.join(HERE, "ssm_goldens.safetensors"), out)


if __name__ == "__main__":
    main()
