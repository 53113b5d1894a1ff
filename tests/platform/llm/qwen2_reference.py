#!/usr/bin/python3
"""Float64 reference of the Qwen2 decoder for the forward-pass test.

Usage: qwen2_reference.py MANIFEST WEIGHTS FEEDS_JSON
FEEDS_JSON is a list of token lists fed one after the other (the first at
position 0). Prints a JSON list with the scores of the last position of each.
"""
import json
import sys

import numpy as np


def main():
    manifest = json.load(open(sys.argv[1]))
    raw = open(sys.argv[2], "rb").read()
    feeds = json.loads(sys.argv[3])
    w = {}
    for t in manifest["tensors"]:
        count = int(np.prod(t["dims"]))
        arr = np.frombuffer(raw, dtype="<f4", count=count, offset=t["offset"]).astype(np.float64)
        # GGUF lists the row length first; numpy wants rows first.
        w[t["name"]] = arr.reshape(list(reversed(t["dims"])))

    d = manifest["embedding"]
    heads, kv_heads = manifest["heads"], manifest["kv_heads"]
    hd = d // heads
    eps = manifest["rms_epsilon"]
    base = manifest["rope_base"]
    layers = manifest["layers"]
    out_w = w.get("output.weight", w["token_embd.weight"])

    def norm(x, g):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * g

    def rope(x, positions):
        # x: (n, heads, hd); rotate the two halves of each head.
        half = hd // 2
        inv = base ** (-2.0 * np.arange(half) / hd)
        ang = np.outer(positions, inv)[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * np.cos(ang) - b * np.sin(ang), a * np.sin(ang) + b * np.cos(ang)], axis=-1)

    cache_k = [np.zeros((0, kv_heads, hd)) for _ in range(layers)]
    cache_v = [np.zeros((0, kv_heads, hd)) for _ in range(layers)]
    results = []
    pos = 0
    for feed in feeds:
        ids = np.array(feed)
        n = len(ids)
        positions = np.arange(pos, pos + n)
        x = w["token_embd.weight"][ids]
        for li in range(layers):
            p = "blk.%d." % li
            h = norm(x, w[p + "attn_norm.weight"])
            q = (h @ w[p + "attn_q.weight"].T + w[p + "attn_q.bias"]).reshape(n, heads, hd)
            k = (h @ w[p + "attn_k.weight"].T + w[p + "attn_k.bias"]).reshape(n, kv_heads, hd)
            v = (h @ w[p + "attn_v.weight"].T + w[p + "attn_v.bias"]).reshape(n, kv_heads, hd)
            q, k = rope(q, positions), rope(k, positions)
            # The model keeps its keys and values in half precision.
            k, v = k.astype(np.float16).astype(np.float64), v.astype(np.float16).astype(np.float64)
            cache_k[li] = np.concatenate([cache_k[li], k])
            cache_v[li] = np.concatenate([cache_v[li], v])
            keys = np.repeat(cache_k[li], heads // kv_heads, axis=1)
            vals = np.repeat(cache_v[li], heads // kv_heads, axis=1)
            scores = np.einsum("nhd,mhd->hnm", q, keys) / np.sqrt(hd)
            total = pos + n
            mask = np.arange(total)[None, :] > positions[:, None]
            scores = np.where(mask[None], -np.inf, scores)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            att = np.einsum("hnm,mhd->nhd", scores, vals).reshape(n, d)
            x = x + att @ w[p + "attn_output.weight"].T
            h = norm(x, w[p + "ffn_norm.weight"])
            g = h @ w[p + "ffn_gate.weight"].T
            u = h @ w[p + "ffn_up.weight"].T
            x = x + (g / (1 + np.exp(-g)) * u) @ w[p + "ffn_down.weight"].T
        last = norm(x[-1], w["output_norm.weight"])
        results.append((out_w @ last).tolist())
        pos += n
    print(json.dumps(results))


if __name__ == "__main__":
    main()
