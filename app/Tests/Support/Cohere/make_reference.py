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
    spectrum = np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)])
    power = np.abs(spectrum) ** 2
    mel = power @ filters.astype(np.float64)
    logmel = np.log(mel + 2.0 ** -24).T
    # The makers' processor: the valid frames are length // hop, one fewer than
    # the frames cut; each band is normalised over them alone, its variance
    # over one less than their count, and the frames past them are zero.
    n = y.size // hop
    valid = logmel[:, :n]
    mean = valid.mean(axis=1, keepdims=True) if n > 0 else np.zeros((logmel.shape[0], 1))
    var = ((valid - mean) ** 2).sum(axis=1, keepdims=True) / (n - 1) if n > 1 else np.zeros((logmel.shape[0], 1))
    out = np.zeros_like(logmel)
    out[:, :n] = (valid - mean) / (np.sqrt(var) + 1e-5)
    return out[None].astype(F32)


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


# ------------------------------------------------------------------ encoder

def conv2d(x, w, b, stride, pad, groups):
    """x [H, W, Cin] channels-last, w [Cout, kH, kW, Cin/groups]."""
    H, W, Cin = x.shape
    Cout, kH, kW, cg = w.shape
    xp = np.zeros((H + 2 * pad, W + 2 * pad, Cin))
    xp[pad:pad + H, pad:pad + W] = x
    Ho = (H + 2 * pad - kH) // stride + 1
    Wo = (W + 2 * pad - kW) // stride + 1
    og = Cout // groups
    y = np.zeros((Ho, Wo, Cout)) + b
    for g in range(groups):
        for ky in range(kH):
            for kx in range(kW):
                patch = xp[ky:ky + stride * Ho:stride, kx:kx + stride * Wo:stride, g * cg:(g + 1) * cg]
                y[:, :, g * og:(g + 1) * og] += patch @ w[g * og:(g + 1) * og, ky, kx, :].T
    return y


def rel_positions(d_model, n):
    pos = np.arange(n - 1, -n, -1, dtype=F32)[:, None]
    c = F32(-np.log(10000.0)) / F32(d_model)
    pe = np.zeros((2 * n - 1, d_model), dtype=F32)
    for e in range(0, d_model, 2):
        div = np.exp(F32(e) * c).astype(F32)
        pe[:, e] = np.sin(pos[:, 0] * div)
        pe[:, e + 1] = np.cos(pos[:, 0] * div)
    return pe


def encoder_forward(p, cfg, feats, length=None):
    F_, T = feats.shape
    C, D, H = cfg["subsampling_conv_channels"], cfg["d_model"], cfg["n_heads"]
    L = T if length is None else length
    x = feats.T[:, :, None].astype(np.float64)                      # [T, F, 1]
    x = x * (np.arange(T) < L)[:, None, None]
    S = "encoder.subsampling."
    x = np.maximum(conv2d(x, p[S + "conv0.weight"], p[S + "conv0.bias"], 2, 1, 1), 0)
    L = (L + 2 - 3) / 2 + 1
    x = x * (np.arange(x.shape[0]) < L)[:, None, None]
    x = conv2d(x, p[S + "conv2.weight"], p[S + "conv2.bias"], 2, 1, C)
    x = np.maximum(conv2d(x, p[S + "conv3.weight"], p[S + "conv3.bias"], 1, 0, 1), 0)
    L = (L + 2 - 3) / 2 + 1
    x = x * (np.arange(x.shape[0]) < L)[:, None, None]
    x = conv2d(x, p[S + "conv5.weight"], p[S + "conv5.bias"], 2, 1, C)
    x = np.maximum(conv2d(x, p[S + "conv6.weight"], p[S + "conv6.bias"], 1, 0, 1), 0)
    L = int((L + 2 - 3) / 2 + 1)
    x = x * (np.arange(x.shape[0]) < L)[:, None, None]
    Tp = x.shape[0]
    x = x.transpose(0, 2, 1).reshape(Tp, -1)                         # channel-major
    x = linear(x, p, S + "out")
    n = max(Tp, cfg["pos_emb_max_len"])
    pe = rel_positions(D, n).astype(np.float64)
    center = pe.shape[0] // 2
    pos_emb = pe[center + 1 - Tp:center + Tp]                        # relative Tp-1 ... -(Tp-1)
    valid = np.arange(Tp) < L
    att_mask = ~(valid[None, :] & valid[:, None])
    pad_mask = ~valid
    dk = D // H
    K = cfg["conv_kernel_size"]
    for i in range(cfg["n_layers"]):
        P = "encoder.layers.%d." % i
        ln = lambda v, n_: layer_norm(v, p[P + n_ + ".weight"], p[P + n_ + ".bias"])
        ff = lambda v, n_: linear(silu(linear(v, p, P + n_ + ".linear1")), p, P + n_ + ".linear2")
        x = x + 0.5 * ff(ln(x, "norm_feed_forward1"), "feed_forward1")
        # relative-position attention
        h = ln(x, "norm_self_att")
        qkv = linear(h, p, P + "self_attn.qkv_proj")
        q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
        pp = pos_emb @ p[P + "self_attn.pos_proj.weight"].T
        out = np.zeros((Tp, D))
        for hh in range(H):
            sl = slice(hh * dk, (hh + 1) * dk)
            qu = q[:, sl] + p[P + "self_attn.pos_bias_u"][hh]
            qv = q[:, sl] + p[P + "self_attn.pos_bias_v"][hh]
            ac = qu @ k[:, sl].T
            bd_full = qv @ pp[:, sl].T                               # [Tp, 2Tp-1]
            # the relative shift, done as the pad-and-reshape it is defined by
            padded = np.concatenate([np.zeros((Tp, 1)), bd_full], axis=1)   # [Tp, 2Tp]
            shifted = padded.reshape(2 * Tp, Tp)[1:].reshape(Tp, 2 * Tp - 1)
            bd = shifted[:, :Tp]
            scores = (ac + bd) * (dk ** -0.5)
            scores = scores + np.where(att_mask, -1e9, 0.0)
            a = softmax(scores)
            a = np.where(att_mask, 0.0, a)
            out[:, sl] = a @ v[:, sl]
        x = x + linear(out, p, P + "self_attn.out_proj")
        # convolution module
        h = ln(x, "norm_conv")
        y = h @ p[P + "conv.pointwise_conv1.weight"][:, 0, :].T + p[P + "conv.pointwise_conv1.bias"]
        y = y[:, :D] * sigmoid(y[:, D:])
        y = y * (1 - pad_mask)[:, None]
        wd = p[P + "conv.depthwise_conv.weight"][:, :, 0]           # [D, K]
        yp = np.concatenate([np.zeros(((K - 1) // 2, D)), y, np.zeros(((K - 1) // 2, D))])
        y = np.stack([(yp[t:t + K] * wd.T).sum(0) for t in range(Tp)]) + p[P + "conv.depthwise_conv.bias"]
        bn = P + "conv.batch_norm."
        y = (y - p[bn + "running_mean"]) / np.sqrt(p[bn + "running_var"] + 1e-5) * p[bn + "weight"] + p[bn + "bias"]
        y = silu(y)
        y = y @ p[P + "conv.pointwise_conv2.weight"][:, 0, :].T + p[P + "conv.pointwise_conv2.bias"]
        x = x + y
        x = x + 0.5 * ff(ln(x, "norm_feed_forward2"), "feed_forward2")
        x = ln(x, "norm_out")
    return x, L


def make_encoder():
    cfg = {"d_model": 16, "ff_expansion_factor": 2, "n_heads": 2, "conv_kernel_size": 5, "n_layers": 2,
           "pos_emb_max_len": 6, "subsampling_conv_channels": 4, "subsampling_factor": 8, "feat_in": 16}
    D, C, F_, K = cfg["d_model"], cfg["subsampling_conv_channels"], cfg["feat_in"], cfg["conv_kernel_size"]
    dff = D * cfg["ff_expansion_factor"]
    S = "encoder.subsampling."
    shapes = {S + "conv0.weight": (C, 3, 3, 1), S + "conv0.bias": (C,),
              S + "conv2.weight": (C, 3, 3, 1), S + "conv2.bias": (C,),
              S + "conv3.weight": (C, 1, 1, C), S + "conv3.bias": (C,),
              S + "conv5.weight": (C, 3, 3, 1), S + "conv5.bias": (C,),
              S + "conv6.weight": (C, 1, 1, C), S + "conv6.bias": (C,),
              S + "out.weight": (D, C * (F_ // 8)), S + "out.bias": (D,)}
    for i in range(cfg["n_layers"]):
        P = "encoder.layers.%d." % i
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            shapes[P + n + ".weight"] = (D,)
            shapes[P + n + ".bias"] = (D,)
        for f in ("feed_forward1", "feed_forward2"):
            shapes[P + f + ".linear1.weight"] = (dff, D)
            shapes[P + f + ".linear1.bias"] = (dff,)
            shapes[P + f + ".linear2.weight"] = (D, dff)
            shapes[P + f + ".linear2.bias"] = (D,)
        shapes[P + "self_attn.qkv_proj.weight"] = (3 * D, D)
        shapes[P + "self_attn.qkv_proj.bias"] = (3 * D,)
        shapes[P + "self_attn.pos_proj.weight"] = (D, D)
        shapes[P + "self_attn.out_proj.weight"] = (D, D)
        shapes[P + "self_attn.out_proj.bias"] = (D,)
        shapes[P + "self_attn.pos_bias_u"] = (2, D // 2)
        shapes[P + "self_attn.pos_bias_v"] = (2, D // 2)
        shapes[P + "conv.pointwise_conv1.weight"] = (2 * D, 1, D)
        shapes[P + "conv.pointwise_conv1.bias"] = (2 * D,)
        shapes[P + "conv.depthwise_conv.weight"] = (D, K, 1)
        shapes[P + "conv.depthwise_conv.bias"] = (D,)
        shapes[P + "conv.pointwise_conv2.weight"] = (D, 1, D)
        shapes[P + "conv.pointwise_conv2.bias"] = (D,)
        for n in ("weight", "bias", "running_mean", "running_var"):
            shapes[P + "conv.batch_norm." + n] = (D,)
    rng = np.random.default_rng(23)
    p = random_params(rng, shapes)
    for name in list(p):
        if name.endswith("running_var"):
            p[name] = (0.5 + np.abs(p[name])).astype(F32)
        if name.endswith("batch_norm.weight") or ".norm_" in name and name.endswith(".weight"):
            p[name] = (1 + 0.1 * rng.standard_normal(p[name].shape)).astype(F32)
    feats = rng.standard_normal((F_, 61)).astype(F32)
    p64 = {k: v.astype(np.float64) for k, v in p.items()}
    out, L = encoder_forward(p64, cfg, feats.astype(np.float64))
    short, Ls = encoder_forward(p64, cfg, feats.astype(np.float64), length=30)
    tensors = dict(p)
    tensors["input.features"] = feats[None]
    tensors["output.hidden"] = out[None].astype(F32)
    tensors["output.hidden_length30"] = short[None].astype(F32)
    tensors["output.lengths"] = np.array([L, Ls], dtype=np.int32)
    write_safetensors(os.path.join(OUT, "encoder.safetensors"), tensors, {"config": json.dumps(cfg)})


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    make_frontend()
    make_decoder()
    make_encoder()
