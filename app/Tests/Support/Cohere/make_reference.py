#!/usr/bin/python3
"""Golden values for the Cohere model tests, computed with numpy straight from
the model's description (front end, decoder, encoder), independently of the
C++ code. Run with Debian's /usr/bin/python3; writes reference/*.safetensors.
Each file holds the inputs, the weights and the expected outputs."""
import json
import os
import struct

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "reference")
F32 = np.float32


def write_safetensors(path, tensors, metadata=None):
    header = {}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        dtype = {np.dtype(np.float32): "F32", np.dtype(np.int32): "I32"}[a.dtype]
        raw = a.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
        blobs.append(raw)
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - (8 + len(text)) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


# ------------------------------------------------------------------ front end

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, f / f_sp)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(sr, n_fft, n_mels, fmin, fmax):
    bins = n_fft // 2 + 1
    fft_freqs = np.linspace(0, sr / 2, bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    fb = np.zeros((bins, n_mels))
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        down = (fft_freqs - lo) / (mid - lo)
        up = (hi - fft_freqs) / (hi - mid)
        fb[:, m] = np.maximum(0, np.minimum(down, up)) * (2.0 / (hi - lo))
    return fb.astype(F32)


def features(audio, filters, n_fft=512, win=400, hop=160):
    x = np.asarray(audio, dtype=F32).reshape(-1)
    if x.size >= 2:
        y = x.copy()
        y[1:] = x[1:] - F32(0.97) * x[:-1]
    else:
        y = x
    n = np.arange(win)
    hann = 0.5 * (1 - np.cos(2 * np.pi * n / (win - 1)))
    left = (n_fft - win) // 2
    window = np.zeros(n_fft)
    window[left:left + win] = hann
    padded = np.concatenate([np.zeros(n_fft // 2), y.astype(np.float64), np.zeros(n_fft // 2)])
    frames = 1 + y.size // hop
    spec = np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)])
    power = np.abs(spec) ** 2
    mel = power @ filters.astype(np.float64)
    logmel = np.log(mel + 2.0 ** -24).T
    mean = logmel.mean(axis=1, keepdims=True)
    std = logmel.std(axis=1, keepdims=True)
    return ((logmel - mean) / (std + 1e-5))[None].astype(F32)


def make_frontend():
    rng = np.random.default_rng(7)
    t = np.arange(8000) / 16000.0
    audio = (0.3 * np.sin(2 * np.pi * (200 + 900 * t) * t) + 0.02 * rng.standard_normal(t.size)).astype(F32)
    filters = mel_filters(16000, 512, 128, 0.0, 8000.0)
    feats = features(audio, filters)
    small = mel_filters(16000, 512, 16, 0.0, 8000.0)
    write_safetensors(os.path.join(OUT, "frontend.safetensors"), {
        "audio": audio, "filters128": filters, "features128": feats,
        "filters16": small, "features16": features(audio, small),
    })


# ------------------------------------------------------------------ shared layers

def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def linear(x, p, name, bias=True):
    y = x @ p[name + ".weight"].T
    return y + p[name + ".bias"] if bias else y


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


# ------------------------------------------------------------------ decoder

def decoder_positions(hidden, max_len):
    c = F32(-np.log(10000.0)) / F32(hidden)
    table = np.zeros((max_len, hidden), dtype=F32)
    pos = np.arange(max_len, dtype=F32)
    for e in range(0, hidden, 2):
        div = np.exp(F32(e) * c).astype(F32)
        table[:, e] = np.sin(pos * div)
        table[:, e + 1] = np.cos(pos * div)
    return (table / F32(np.sqrt(hidden))).astype(F32)


def decoder_attention(x, ctx, p, name, heads, mask):
    hd = x.shape[-1]
    d = hd // heads
    q = linear(x, p, name + ".qkv_proj")[:, :hd]
    kv = linear(ctx, p, name + ".qkv_proj")
    k, v = kv[:, hd:2 * hd], kv[:, 2 * hd:]
    out = np.zeros_like(q)
    for h in range(heads):
        s = q[:, h * d:(h + 1) * d] @ k[:, h * d:(h + 1) * d].T * (d ** -0.5)
        if mask is not None:
            s = s + mask
        out[:, h * d:(h + 1) * d] = softmax(s) @ v[:, h * d:(h + 1) * d]
    return linear(out, p, name + ".out_proj")


def decoder_forward(p, cfg, ids, enc):
    hd, heads, layers = cfg["hidden_size"], cfg["num_attention_heads"], cfg["num_layers"]
    table = decoder_positions(hd, cfg["max_sequence_length"]).astype(np.float64)
    T = len(ids)
    x = p["decoder.embedding.token_embedding.weight"][ids] + table[np.arange(T)]
    x = layer_norm(x, p["decoder.embedding.layer_norm.weight"], p["decoder.embedding.layer_norm.bias"])
    mask = np.where(np.arange(T)[None, :] > np.arange(T)[:, None], -1e9, 0.0)
    for i in range(layers):
        L = "decoder.core.layers.%d." % i
        n = layer_norm(x, p[L + "layer_norm_1.weight"], p[L + "layer_norm_1.bias"])
        x = x + decoder_attention(n, n, p, L + "first_sub_layer", heads, mask)
        n = layer_norm(x, p[L + "layer_norm_2.weight"], p[L + "layer_norm_2.bias"])
        x = x + decoder_attention(n, enc, p, L + "second_sub_layer", heads, None)
        n = layer_norm(x, p[L + "layer_norm_3.weight"], p[L + "layer_norm_3.bias"])
        h = np.maximum(linear(n, p, L + "third_sub_layer.dense_in"), 0)
        x = x + linear(h, p, L + "third_sub_layer.dense_out")
    x = layer_norm(x, p["decoder.core.final_layer_norm.weight"], p["decoder.core.final_layer_norm.bias"])
    return linear(x, p, "lm_head")


def random_params(rng, shapes):
    p = {}
    for name, shape in shapes.items():
        if name.endswith("norm.weight") or ".layer_norm" in name and name.endswith(".weight") or name.endswith("norm_1.weight") \
                or name.endswith("norm_2.weight") or name.endswith("norm_3.weight"):
            p[name] = (1 + 0.1 * rng.standard_normal(shape)).astype(F32)
        else:
            p[name] = (0.3 * rng.standard_normal(shape)).astype(F32)
    return p


def make_decoder():
    cfg = {"hidden_size": 16, "inner_size": 32, "num_attention_heads": 2, "num_layers": 2, "max_sequence_length": 24}
    V, H, I = 40, cfg["hidden_size"], cfg["inner_size"]
    shapes = {"decoder.embedding.token_embedding.weight": (V, H),
              "decoder.embedding.layer_norm.weight": (H,), "decoder.embedding.layer_norm.bias": (H,),
              "decoder.core.final_layer_norm.weight": (H,), "decoder.core.final_layer_norm.bias": (H,),
              "lm_head.weight": (V, H), "lm_head.bias": (V,)}
    for i in range(cfg["num_layers"]):
        L = "decoder.core.layers.%d." % i
        for n in ("layer_norm_1", "layer_norm_2", "layer_norm_3"):
            shapes[L + n + ".weight"] = (H,)
            shapes[L + n + ".bias"] = (H,)
        for a in ("first_sub_layer", "second_sub_layer"):
            shapes[L + a + ".qkv_proj.weight"] = (3 * H, H)
            shapes[L + a + ".qkv_proj.bias"] = (3 * H,)
            shapes[L + a + ".out_proj.weight"] = (H, H)
            shapes[L + a + ".out_proj.bias"] = (H,)
        shapes[L + "third_sub_layer.dense_in.weight"] = (I, H)
        shapes[L + "third_sub_layer.dense_in.bias"] = (I,)
        shapes[L + "third_sub_layer.dense_out.weight"] = (H, I)
        shapes[L + "third_sub_layer.dense_out.bias"] = (H,)
    rng = np.random.default_rng(11)
    p = random_params(rng, shapes)
    enc = (rng.standard_normal((7, H))).astype(F32)
    ids = np.array([3, 17, 5, 9, 1, 22, 30, 2], dtype=np.int32)
    p64 = {k: v.astype(np.float64) for k, v in p.items()}
    logits = decoder_forward(p64, cfg, ids, enc.astype(np.float64)).astype(F32)
    tensors = dict(p)
    tensors["input.encoder_states"] = enc[None]
    tensors["input.ids"] = ids
    tensors["output.logits"] = logits
    tensors["output.position_table"] = decoder_positions(H, cfg["max_sequence_length"])
    write_safetensors(os.path.join(OUT, "decoder.safetensors"), tensors, {"config": json.dumps(cfg), "vocab_size": str(V)})


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    make_frontend()
    make_decoder()
