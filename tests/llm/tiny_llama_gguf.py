#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF model whose answer is fixed.

The vocabulary comes from a vocabulary-only GGUF of llama.cpp's tree (models/ggml-vocab-llama-spm.gguf),
the writer from that tree's gguf-py package. The model is a one-layer llama whose blocks add nothing
(every projection is zero), so the hidden state at a position is the embedding of its token, and
the output matrix maps each token to the next one: every token outside the answer leads to the
answer's first word, each word to the next, and the last to the end-of-text token. Whatever the
prompt, `llama-run` so answers ANSWER on one line and stops, even when it samples (each next token
is e^20 times likelier than any other, far beyond the runner's min-p cut).

Usage: tiny_llama_gguf.py LLAMA_SOURCE_DIR OUTPUT_FILE
"""

import sys
from pathlib import Path

ANSWER = ["▁Hello", "▁world", "▁from", "▁the", "▁tiny", "▁model", "."]
N_EMBD = 32  # one dimension for "any other token", one per answer word
N_HEAD = 2
LOGIT = 20.0


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, out = Path(sys.argv[1]), Path(sys.argv[2])
    sys.path.insert(0, str(source / "gguf-py"))
    import numpy as np
    import gguf

    vocab = gguf.GGUFReader(source / "models" / "ggml-vocab-llama-spm.gguf")
    field = lambda name: vocab.fields[name].contents()
    tokens = field("tokenizer.ggml.tokens")
    eos = int(field("tokenizer.ggml.eos_token_id"))
    answer = [tokens.index(t) for t in ANSWER]
    n_vocab = len(tokens)

    # Embeddings: dimension 0 for every other token, dimension k+1 for the k-th answer word.
    embd = np.zeros((n_vocab, N_EMBD), dtype=np.float32)
    embd[:, 0] = 1.0
    for k, t in enumerate(answer):
        embd[t, 0] = 0.0
        embd[t, k + 1] = 1.0
    # RMS norm scales a one-hot row to sqrt(N_EMBD); the output row of the next token meets it.
    scale = LOGIT / np.sqrt(N_EMBD)
    output = np.zeros((n_vocab, N_EMBD), dtype=np.float32)
    output[answer[0], 0] = scale
    for k, t in enumerate(answer):
        output[answer[k + 1] if k + 1 < len(answer) else eos, k + 1] = scale

    tmp = out.with_name(out.name + ".part")
    w = gguf.GGUFWriter(tmp, "llama")
    w.add_name("ostrel-tiny-llama")
    w.add_context_length(32768)
    w.add_embedding_length(N_EMBD)
    w.add_feed_forward_length(N_EMBD)
    w.add_block_count(1)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_vocab_size(n_vocab)
    w.add_tokenizer_model(field("tokenizer.ggml.model"))
    w.add_tokenizer_pre(field("tokenizer.ggml.pre"))
    w.add_token_list(tokens)
    w.add_token_scores(field("tokenizer.ggml.scores"))
    w.add_token_types(field("tokenizer.ggml.token_type"))
    w.add_bos_token_id(int(field("tokenizer.ggml.bos_token_id")))
    w.add_eos_token_id(eos)
    w.add_unk_token_id(int(field("tokenizer.ggml.unknown_token_id")))
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)

    zeros = lambda *shape: np.zeros(shape, dtype=np.float32)
    w.add_tensor("token_embd.weight", embd.astype(np.float16))
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    w.add_tensor("output.weight", output.astype(np.float16))
    w.add_tensor("blk.0.attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    for name in ("attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"):
        w.add_tensor(f"blk.0.{name}.weight", zeros(N_EMBD, N_EMBD))
    w.add_tensor("blk.0.ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    tmp.replace(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
