#!/usr/bin/python3
"""A tiny Whisper checkpoint and what it must produce, computed with numpy
straight from the model's published description (log-mel front end, encoder,
decoder, greedy decoding, byte-level tokens), independently of the C++ code.
Run with Debian's /usr/bin/python3; writes reference/:
  config.json, weights.safetensors (float16, the converted naming and layout),
  tokenizer.json (a handful of byte-level tokens and the special tokens),
  expected.safetensors (the audio, mel, encoder output, first-step logits and
  the greedy tokens; the text in the metadata)."""
import json
import os
import struct

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "reference")

CONFIG = {
    "n_mels": 16, "n_audio_ctx": 1500, "n_audio_state": 32, "n_audio_head": 2, "n_audio_layer": 2,
    "n_vocab": 0, "n_text_ctx": 16, "n_text_state": 32, "n_text_head": 2, "n_text_layer": 2,
    "model_type": "whisper",
}

# Token strings as the byte-level tokenizer writes them ("\u0120" is a space, "Ã©" the two bytes of "é").
ORDINARY = ["\u0120", "h", "e", "l", "o", "\u0120hello", "\u0120world", "\u0120caf", "\u00c3", "\u00a9", "\u0120na",
            "\u00c3\u00af", "ve", "\u0120the", "\u0120cat", "s", ",", ".", "\u0120is", "\u0120on", "\u0120mat", "\u0120a",
            "\u0120dog", "!"]
SPECIAL = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>", "<|transcribe|>",
           "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>", "<|0.00|>", "<|0.02|>"]
# More ordinary tokens, by their bytes: symbols that are not speech, which
# decoding never gives (a symbol, a symbol after a space, music signs with and
# without a space before them, the head of the other music signs' bytes, with
# and without the space), beside near misses that stay allowed ("-" without its
# space, the music signs' lone first byte, symbols not on the list).
SYMBOL_BYTES = [b"(", b" (", b" -", b" '", b"--", b" >>", "\u266a".encode(), "\u266a\u266a".encode(), "\u300c".encode(),
                b"\xe2\x99", b"-", b"\xe2", b"+(", b" !", " \u266a".encode(), b" \xe2\x99"]

# The non-speech symbols: each one's token and the token of it after a space,
# where either is a single token; the first token of each music sign and of
# it after a space, whether or not it is one token; " -" and " '".
NON_SPEECH = list('"#()*+/:;<=>@[\\]^_`{|}~\u300c\u300d\u300e\u300f') + \
    "<< >> <<< >>> -- --- -( -[ (' (\" (( )) ((( ))) [[ ]] {{ }} \u266a\u266a \u266a\u266a\u266a".split()
MUSIC = list("\u2669\u266a\u266b\u266c\u266d\u266e\u266f")


def write_safetensors(path, tensors, metadata=None):
    header = {}
    offset = 0
    blobs = []
    names = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int32): "I32"}
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        raw = a.tobytes()
        header[name] = {"dtype": names[a.dtype], "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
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


# ------------------------------------------------------------------ tokens

def byte_to_char():
    """The byte-level alphabet: printable bytes stand for themselves, the rest for 256 + n in byte order."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table = {}
    n = 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


ORDINARY = ORDINARY + ["".join(byte_to_char()[b] for b in t) for t in SYMBOL_BYTES]


def non_speech(vocab):
    """The ids decoding never gives, from the byte-level vocabulary {token: id}."""
    back = {c: b for b, c in byte_to_char().items()}
    by_bytes = {bytes(back[c] for c in t): i for t, i in vocab.items()}
    out = set()
    for s in NON_SPEECH:
        for t in (s, " " + s):
            if t.encode() in by_bytes:
                out.add(by_bytes[t.encode()])
    # The first token of a text is taken as the longest token its bytes begin with.
    for s in MUSIC:
        for t in (s, " " + s):
            b = t.encode()
            heads = [b[:n] for n in range(len(b), 0, -1) if b[:n] in by_bytes]
            if heads:
                out.add(by_bytes[heads[0]])
    for t in (b" -", b" '"):
        if t in by_bytes:
            out.add(by_bytes[t])
    return sorted(out)


def decode(tokens, vocab_by_id):
    back = {c: b for b, c in byte_to_char().items()}
    data = bytes(back[c] for t in tokens for c in vocab_by_id[t])
    return data.decode("utf-8", errors="replace")


def tokenizer_json():
    vocab = {s: i for i, s in enumerate(ORDINARY)}
    added = [{"id": len(ORDINARY) + i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, s in enumerate(SPECIAL)]
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
            "normalizer": None, "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True},
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                      "end_of_word_suffix": "", "fuse_unk": False, "vocab": vocab,
                      "merges": ["\u0120 h", "h e"]}}


# ------------------------------------------------------------------ front end

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= 1000.0, min_log_mel + np.log(np.maximum(f, 1e-10) / 1000.0) / logstep, f / f_sp)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, 1000.0 * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(sr, n_fft, n_mels):
    """Slaney-scale triangles from 0 Hz to sr / 2, each scaled by 2 / (upper edge - lower edge); [n_mels, bins]."""
    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fb = np.zeros((n_mels, len(freqs)))
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid))) * 2.0 / (hi - lo)
    return fb


def log_mel(audio, n_mels):
    n_samples, n_fft, hop = 480000, 400, 160
    x = np.zeros(n_samples)
    x[:len(audio)] = audio[:n_samples]
    x = np.pad(x, (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n_fft) / n_fft))
    frames = 1 + (len(x) - n_fft) // hop
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    power = np.abs(np.fft.rfft(x[idx] * window, axis=1)) ** 2
    power = power[:-1]                                   # 3000 frames
    mel = power @ mel_filters(16000, n_fft, n_mels).T    # [3000, n_mels]
    logm = np.log10(np.maximum(mel, 1e-10))
    logm = np.maximum(logm, logm.max() - 8.0)
    return (logm + 4.0) / 4.0


# ------------------------------------------------------------------ model

def gelu(x):
    from math import erf, sqrt
    return 0.5 * x * (1 + np.vectorize(erf)(x / sqrt(2)))


def layer_norm(x, w, b):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def conv1d(x, w, b, stride):
    """x [T, in], w [out, kernel, in] (channels last), padding 1."""
    k = w.shape[1]
    xp = np.pad(x, ((1, 1), (0, 0)))
    t_out = (x.shape[0] + 2 - k) // stride + 1
    y = np.zeros((t_out, w.shape[0]))
    for j in range(k):
        y += xp[j:j + stride * t_out:stride] @ w[:, j, :].T
    return y + b


def sinusoids(length, channels):
    inc = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1)


def attention(q, k, v, heads, causal_offset=None):
    t_q, d = q.shape
    hd = d // heads
    scale = hd ** -0.25
    out = np.zeros((t_q, d))
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        logits = (q[:, s] * scale) @ (k[:, s] * scale).T
        if causal_offset is not None:
            for i in range(t_q):
                logits[i, causal_offset + i + 1:] = -np.inf
        logits -= logits.max(-1, keepdims=True)
        p = np.exp(logits)
        p /= p.sum(-1, keepdims=True)
        out[:, s] = p @ v[:, s]
    return out


def lin(W, name, x, bias=True):
    y = x @ W[name + ".weight"].T
    return y + W[name + ".bias"] if bias else y


def mha(W, p, x, kv, heads, causal_offset=None):
    q = lin(W, p + ".query", x)
    k = lin(W, p + ".key", kv, bias=False)
    v = lin(W, p + ".value", kv)
    return lin(W, p + ".out", attention(q, k, v, heads, causal_offset))


def mlp(W, p, x):
    return lin(W, p + ".mlp2", gelu(lin(W, p + ".mlp1", layer_norm(x, W[p + ".mlp_ln.weight"], W[p + ".mlp_ln.bias"]))))


def encode(W, mel, c):
    x = gelu(conv1d(mel, W["encoder.conv1.weight"], W["encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, W["encoder.conv2.weight"], W["encoder.conv2.bias"], 2))
    x = x + sinusoids(c["n_audio_ctx"], c["n_audio_state"])
    for i in range(c["n_audio_layer"]):
        p = "encoder.blocks.%d" % i
        a = layer_norm(x, W[p + ".attn_ln.weight"], W[p + ".attn_ln.bias"])
        x = x + mha(W, p + ".attn", a, a, c["n_audio_head"])
        x = x + mlp(W, p, x)
    return layer_norm(x, W["encoder.ln_post.weight"], W["encoder.ln_post.bias"])


def decode_logits(W, tokens, xa, c):
    """Logits of every position of `tokens` (no cache: every step recomputes the whole sequence)."""
    n = len(tokens)
    x = W["decoder.token_embedding.weight"][tokens] + W["decoder.positional_embedding"][:n]
    for i in range(c["n_text_layer"]):
        p = "decoder.blocks.%d" % i
        a = layer_norm(x, W[p + ".attn_ln.weight"], W[p + ".attn_ln.bias"])
        x = x + mha(W, p + ".attn", a, a, c["n_text_head"], causal_offset=0)
        a = layer_norm(x, W[p + ".cross_attn_ln.weight"], W[p + ".cross_attn_ln.bias"])
        x = x + mha(W, p + ".cross_attn", a, xa, c["n_text_head"])
        x = x + mlp(W, p, x)
    x = layer_norm(x, W["decoder.ln.weight"], W["decoder.ln.bias"])
    return x @ W["decoder.token_embedding.weight"].T


def make_weights(c, rng):
    W = {}
    da, dt, nm, nv = c["n_audio_state"], c["n_text_state"], c["n_mels"], c["n_vocab"]

    def ln(name, d):
        W[name + ".weight"] = 1 + 0.1 * rng.standard_normal(d)
        W[name + ".bias"] = 0.1 * rng.standard_normal(d)

    def linear(name, i, o, bias=True):
        W[name + ".weight"] = rng.standard_normal((o, i)) / np.sqrt(i)
        if bias:
            W[name + ".bias"] = 0.1 * rng.standard_normal(o)

    def attn(p, d):
        linear(p + ".query", d, d)
        linear(p + ".key", d, d, bias=False)
        linear(p + ".value", d, d)
        linear(p + ".out", d, d)

    def block(p, d, cross):
        attn(p + ".attn", d)
        ln(p + ".attn_ln", d)
        if cross:
            attn(p + ".cross_attn", d)
            ln(p + ".cross_attn_ln", d)
        linear(p + ".mlp1", d, 4 * d)
        linear(p + ".mlp2", 4 * d, d)
        ln(p + ".mlp_ln", d)

    W["encoder.conv1.weight"] = rng.standard_normal((da, 3, nm)) / np.sqrt(3 * nm)
    W["encoder.conv1.bias"] = 0.1 * rng.standard_normal(da)
    W["encoder.conv2.weight"] = rng.standard_normal((da, 3, da)) / np.sqrt(3 * da)
    W["encoder.conv2.bias"] = 0.1 * rng.standard_normal(da)
    for i in range(c["n_audio_layer"]):
        block("encoder.blocks.%d" % i, da, False)
    ln("encoder.ln_post", da)
    W["decoder.token_embedding.weight"] = 0.5 * rng.standard_normal((nv, dt))
    W["decoder.positional_embedding"] = 0.5 * rng.standard_normal((c["n_text_ctx"], dt))
    for i in range(c["n_text_layer"]):
        block("decoder.blocks.%d" % i, dt, True)
    ln("decoder.ln", dt)
    # Stored as float16; the reference computes with exactly those values.
    return {k: v.astype(np.float16) for k, v in W.items()}


def greedy(W, xa, c, ids, never):
    """`never`: the ordinary tokens suppressed at every step. Also returns the
    probability of <|nospeech|> in the scores after the start-of-transcript
    token (all of them, before any suppression) and the mean log-probability
    of the chosen tokens under the suppressed scores, end-of-text included,
    over the text's tokens plus one."""
    eot, blank = ids["<|endoftext|>"], ids["\u0120"]
    prompt = [ids["<|startoftranscript|>"], ids["<|en|>"], ids["<|transcribe|>"], ids["<|notimestamps|>"]]
    tokens = list(prompt)
    first_logits = None
    no_speech = None
    margins = []
    sum_logprob = 0.0
    for step in range(c["n_text_ctx"] // 2):
        every = decode_logits(W, tokens, xa, c)
        logits = every[-1]
        if first_logits is None:
            first_logits = logits.copy()
            at_sot = every[prompt.index(ids["<|startoftranscript|>"])]
            p = np.exp(at_sot - at_sot.max())
            no_speech = p[ids["<|nospeech|>"]] / p.sum()
        logits = logits.copy()
        logits[eot + 1:] = -np.inf
        logits[never] = -np.inf
        if step == 0:
            logits[[blank, eot]] = -np.inf
        order = np.argsort(-logits)
        margins.append(logits[order[0]] - logits[order[1]])
        top = logits[order[0]]
        sum_logprob += -np.log(np.exp(logits - top).sum())  # log-softmax of the chosen, the largest
        tokens.append(int(order[0]))
        if order[0] == eot:
            break
    out = tokens[len(prompt):]
    words = [x for x in out if x != eot]
    return out, first_logits, min(margins), no_speech, sum_logprob / (len(words) + 1)


# A window is dropped as no speech when <|nospeech|> is likelier than this
# after the start-of-transcript token, unless its tokens' mean log-probability
# is above the second figure.
NO_SPEECH_THRESHOLD = 0.6
LOGPROB_THRESHOLD = -1.0


def dropped(no_speech, avg_logprob):
    return no_speech > NO_SPEECH_THRESHOLD and not avg_logprob > LOGPROB_THRESHOLD


def fixed_logits(W16, ids, values):
    """The checkpoint edited so that every position's scores are the same
    fixed values: the final norm's weight zero and its bias the first unit
    vector leave the token table's first column as the scores."""
    W = dict(W16)
    table = W["decoder.token_embedding.weight"].copy()
    table[:, 0] = 0
    for token, v in values.items():
        table[ids[token], 0] = v
    W["decoder.token_embedding.weight"] = table
    d = table.shape[1]
    W["decoder.ln.weight"] = np.zeros(d, dtype=np.float16)
    bias = np.zeros(d, dtype=np.float16)
    bias[0] = 1
    W["decoder.ln.bias"] = bias
    return {k: v.astype(np.float64) for k, v in W.items()}


# Checkpoints that prefer <|nospeech|>, by fixed scores (tokens as their text).
NO_SPEECH_CASES = [
    ("no speech, and the words are guesses: dropped", {"<|nospeech|>": 12, " hello": 1, "<|endoftext|>": 1.5}),
    ("no speech, but the words are sure: kept", {"<|nospeech|>": 12, " hello": 9, "<|endoftext|>": 10}),
    ("speech likelier, though the words are guesses: kept", {"<|nospeech|>": 1, " hello": 1, "<|endoftext|>": 1.5}),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    c = dict(CONFIG)
    c["n_vocab"] = len(ORDINARY) + len(SPECIAL)
    tok = tokenizer_json()
    ids = dict(tok["model"]["vocab"])
    ids.update({a["content"]: a["id"] for a in tok["added_tokens"]})
    vocab_by_id = {i: s for s, i in tok["model"]["vocab"].items()}
    never = non_speech(tok["model"]["vocab"])
    print("non-speech tokens", [vocab_by_id[i] for i in never])

    # A loud, wavering tone from 0.2 s to 1.7 s of a 3 s take. The voice check
    # keeps a quarter second before the voice, so nothing is cut at the start,
    # and what it cuts at the end is silence, which the window's padding restores.
    sr = 16000
    n = np.arange(int(1.5 * sr))
    tone = (0.3 * np.sin(2 * np.pi * 220 * n / sr) * np.where((n // 800) % 2 == 1, 1.0, 0.6)
            + 0.05 * np.sin(2 * np.pi * 1330 * n / sr))
    audio = np.concatenate([np.zeros(int(0.2 * sr)), tone, np.zeros(int(1.3 * sr))]).astype(np.float32)
    mel = log_mel(audio.astype(np.float64), c["n_mels"])

    # A seed whose greedy path is far from ties and says a few words before it ends.
    for seed in range(1, 500):
        rng = np.random.default_rng(seed)
        W16 = make_weights(c, rng)
        W = {k: v.astype(np.float64) for k, v in W16.items()}
        xa = encode(W, mel, c)
        tokens, first, margin, no_speech, avg_logprob = greedy(W, xa, c, ids, never)
        # Without the non-speech rule the path must differ, so that a decoder lacking it fails.
        loose = greedy(W, xa, c, ids, [])[0]
        eot = ids["<|endoftext|>"]
        words = [x for x in tokens if x != eot]
        # Ending on end-of-text is preferred; a path that runs to the length limit also serves.
        whole = "\ufffd" not in decode(words, vocab_by_id)  # no character cut off at the end
        # The reference's window is speech to the no-speech rule.
        if (margin > 0.2 and whole and len(set(words)) >= 3 and loose != tokens and (tokens[-1] == eot or seed > 40)
                and not dropped(no_speech, avg_logprob)):
            break
    text = decode(words, vocab_by_id).strip()
    print("seed", seed, "margin %.3f" % margin, "tokens", tokens, "text", repr(text), "without the rule", loose)
    print("no speech %.4f, mean log-probability %.4f" % (no_speech, avg_logprob))

    by_text = {decode([i], vocab_by_id): i for i in vocab_by_id}
    by_text.update({a["content"]: a["id"] for a in tok["added_tokens"]})
    cases = []
    for what, values in NO_SPEECH_CASES:
        Wf = fixed_logits(W16, by_text, values)
        out, _, _, p, a = greedy(Wf, xa, c, ids, never)
        kept = [x for x in out if x != eot]
        case_text = "" if dropped(p, a) else decode(kept, vocab_by_id).strip()
        print("%s: no speech %.4f, mean log-probability %.4f, tokens %s, text %r" % (what, p, a, out, case_text))
        cases.append({"what": what, "logits": values, "no_speech": float(p), "avg_logprob": float(a),
                      "tokens": [int(x) for x in kept], "text": case_text})

    weights = dict(W16)
    weights["alignment_heads"] = np.array([[1, 0], [1, 1]], dtype=np.int32)
    write_safetensors(os.path.join(OUT, "weights.safetensors"), weights)
    with open(os.path.join(OUT, "config.json"), "w") as f:
        json.dump(c, f, indent=2)
    with open(os.path.join(OUT, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1)
    write_safetensors(os.path.join(OUT, "expected.safetensors"), {
        "audio": audio,
        "mel": mel.astype(np.float32),
        "encoder_output": xa.astype(np.float32),
        "first_logits": first.astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
        "non_speech": np.array(never, dtype=np.int32),
        "no_speech": np.array([no_speech, avg_logprob], dtype=np.float32),
    }, {"text": text, "no_speech_cases": json.dumps(cases, ensure_ascii=False)})


if __name__ == "__main__":
    main()
