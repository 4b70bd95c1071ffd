// The check of a ggml whisper model file against what whisper.cpp's loader expects of it. The
// loader asserts (ending the process) on an unknown weight type and reads past its buffers on some
// damaged files, so every file is checked here before it is handed over.
#include "models/models.h"

#include "core/error.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

namespace models {

namespace {

// Compared with the first four bytes read as a native integer: on a little-endian host the stored
// "lmgg" reads as this value.
constexpr std::uint32_t kGgmlFileMagic = 0x67676d6c;
// whisper.cpp's quantisation version (ftype / 1000): blocks of another version have another layout.
constexpr std::int32_t kQuantVersion = 2;
constexpr std::int32_t kQuantVersionFactor = 1000;
// The fixed shapes of every whisper model: 30 s of audio in 1500 frames, 448 text positions, and
// the 201 frequency bins of the 400-sample FFT.
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kFftBins = 201;

// Storage of the ggml tensor types whisper models use: values per block and bytes per block.
struct TypeInfo {
  // The number in a tensor's header; the file type in the model's header is numbered differently.
  std::int32_t id;
  const char* name;
  std::int64_t block;
  std::int64_t bytes;
};
constexpr std::array<TypeInfo, 13> kTypes = {{
    {0, "f32", 1, 4},      {1, "f16", 1, 2},       {2, "q4_0", 32, 18},    {3, "q4_1", 32, 20},
    {6, "q5_0", 32, 22},   {7, "q5_1", 32, 24},    {8, "q8_0", 32, 34},    {10, "q2_k", 256, 84},
    {11, "q3_k", 256, 110}, {12, "q4_k", 256, 144}, {13, "q5_k", 256, 176}, {14, "q6_k", 256, 210},
    {30, "bf16", 1, 2},
}};
constexpr std::int32_t kF32 = 0;
constexpr std::int32_t kF16 = 1;

const TypeInfo* type_info(std::int32_t id) {
  for (const auto& t : kTypes)
    if (t.id == id) return &t;
  return nullptr;
}

// The weight type of a file type (the header's ftype without its quantisation version).
std::optional<std::int32_t> weight_type(std::int32_t ftype) {
  // Maps file types to tensor type ids. The numberings agree in places and differ in others: 7
  // becomes 8, but 8 becomes 6. Every value here needs a row in kTypes, because check_file uses
  // type_info of the expected type without a null test.
  static const std::map<std::int32_t, std::int32_t> map = {{0, 0},  {1, 1},   {2, 2},   {3, 3},   {7, 8},
                                                           {8, 6},  {9, 7},   {10, 10}, {11, 11}, {12, 12},
                                                           {13, 13}, {14, 14}, {24, 30}};
  auto it = map.find(ftype);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// These three word the error to follow "Speech model <name> is ", which check_whisper_model adds.
core::Error damaged(const std::string& why) { return core::Error("damaged: " + why); }
core::Error unsupported(const std::string& why) { return core::Error("not supported: " + why); }
core::Error unreadable(const std::string& why) { return core::Error("unreadable: " + why); }

// Reads the file strictly forwards and refuses to go beyond the length given at the start. pos_
// grows only after need() has passed, so it never exceeds size_ and left() cannot wrap around.
class Reader {
 public:
  Reader(const fs::path& file, std::uint64_t size) : size_(size) {
    // Set before the file is opened, as a file stream may ignore a buffer given to it later.
    in_.rdbuf()->pubsetbuf(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    in_.open(file, std::ios::binary);
    if (!in_) throw unreadable(std::error_code(errno, std::generic_category()).message());
  }
  std::uint64_t left() const { return size_ - pos_; }
  std::uint64_t pos() const { return pos_; }
  template <class T>
  T get(const char* what) {
    // Filled with the file's bytes as they are, so T must be a plain number in the host's byte
    // order.
    T v;
    bytes(&v, sizeof v, what);
    return v;
  }
  void bytes(void* out, std::uint64_t n, const char* what) {
    need(n, what);
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) throw unreadable("read error");
    pos_ += n;
  }
  void skip(std::uint64_t n, const std::string& what) {
    // Seeking past the end is no error for a file stream, so this test is what catches a file that
    // was cut off.
    need(n, what.c_str());
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) throw unreadable("read error");
    pos_ += n;
  }

 private:
  void need(std::uint64_t n, const char* what) {
    // Compared with what is left rather than adding n to the position, a sum that could overflow
    // for a huge n.
    if (n > left()) throw damaged(std::string(what) + " runs past the end of the file");
  }
  // Declared before in_, so it is destroyed after the stream that points into it.
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  std::ifstream in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// What the file must hold for one tensor. Unused dimensions are 1, so shapes compare as four
// numbers; check_file sets seen when the tensor turns up.
struct Expected {
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  std::int32_t type = kF32;
  bool seen = false;
};

// The tensors whisper.cpp creates for these hyper-parameters, by name.
std::map<std::string, Expected> expected_tensors(const std::array<std::int32_t, 11>& h, std::int32_t wtype) {
  const std::int64_t n_vocab = h[0], n_audio_ctx = h[1], n = h[2], n_audio_layer = h[4], n_text_ctx = h[5],
                     n_text_layer = h[8], n_mels = h[9];
  // Convolution weights are not quantised: in a q5_0 or bf16 model they are f16, and only an f32
  // model has them in f32.
  const std::int32_t vtype = wtype == kF32 ? kF32 : kF16;  // the convolutions' type
  std::map<std::string, Expected> t;
  auto add = [&](const std::string& name, std::initializer_list<std::int64_t> ne, std::int32_t type = kF32) {
    Expected e;
    std::size_t i = 0;
    for (auto d : ne) e.ne[i++] = d;
    e.type = type;
    t[name] = e;
  };
  // Adds one block under the prefix p: 9 tensors for each attention and 6 for the rest, so 15 in
  // an encoder block and 24 in a decoder block, which has the second attention. Together with the
  // 11 tensors outside the blocks, 4 + 4 layers make 11 + 60 + 96 = 167.
  auto layer = [&](const std::string& p, bool cross) {
    for (const std::string& a : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      add(p + a + "_ln.weight", {n});
      add(p + a + "_ln.bias", {n});
      add(p + a + ".query.weight", {n, n}, wtype);
      add(p + a + ".query.bias", {n});
      add(p + a + ".key.weight", {n, n}, wtype);
      add(p + a + ".value.weight", {n, n}, wtype);
      add(p + a + ".value.bias", {n});
      add(p + a + ".out.weight", {n, n}, wtype);
      add(p + a + ".out.bias", {n});
    }
    add(p + "mlp_ln.weight", {n});
    add(p + "mlp_ln.bias", {n});
    // The first dimension is the row length, the one that must divide into whole blocks: n values
    // in each of 4n rows here, and the reverse in mlp.2.
    add(p + "mlp.0.weight", {n, 4 * n}, wtype);
    add(p + "mlp.0.bias", {4 * n});
    add(p + "mlp.2.weight", {4 * n, n}, wtype);
    add(p + "mlp.2.bias", {n});
  };
  add("encoder.positional_embedding", {n, n_audio_ctx});
  add("encoder.conv1.weight", {3, n_mels, n}, vtype);
  // Stored with two dimensions, so the shape is [1, n, 1, 1], unlike the other biases.
  add("encoder.conv1.bias", {1, n});
  add("encoder.conv2.weight", {3, n, n}, vtype);
  add("encoder.conv2.bias", {1, n});
  add("encoder.ln_post.weight", {n});
  add("encoder.ln_post.bias", {n});
  for (std::int64_t l = 0; l < n_audio_layer; ++l) layer("encoder.blocks." + std::to_string(l) + ".", false);
  add("decoder.positional_embedding", {n, n_text_ctx});
  add("decoder.token_embedding.weight", {n, n_vocab}, wtype);
  add("decoder.ln.weight", {n});
  add("decoder.ln.bias", {n});
  for (std::int64_t l = 0; l < n_text_layer; ++l) layer("decoder.blocks." + std::to_string(l) + ".", true);
  return t;
}

std::string shape_text(const std::array<std::int64_t, 4>& ne) {
  std::string s = "[";
  for (std::size_t i = 0; i < ne.size(); ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
  return s + "]";
}

// Walks the file once from start to end. Header values are bounded before they serve as divisors,
// sizes or layer counts, and the tensor list is derived from them only after that.
void check_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw unreadable(ec.message());
  Reader r(file, size);

  if (r.get<std::uint32_t>("the header") != kGgmlFileMagic) throw damaged("not a ggml model (bad magic)");
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, n_mels, ftype
  std::array<std::int32_t, 11> h{};
  for (auto& v : h) v = r.get<std::int32_t>("the hyper-parameters");
  const std::int32_t ftype = h[10];
  if (ftype < 0) throw damaged("negative file type " + std::to_string(ftype));
  // 2007 splits into version 2 and file type 7, which maps to q8_0; a plain 1 is version 0 and
  // f16.
  const std::int32_t qntvr = ftype / kQuantVersionFactor;
  const auto wtype = weight_type(ftype % kQuantVersionFactor);
  if (!wtype) throw unsupported("unknown weight type " + std::to_string(ftype % kQuantVersionFactor));
  // Type 30 is bf16, which stores single values and has no block layout that depends on a version.
  const bool quantised = *wtype != kF32 && *wtype != kF16 && *wtype != 30;
  if (quantised && qntvr != kQuantVersion)
    throw unsupported("quantisation version " + std::to_string(qntvr) + " (this program reads version " +
                      std::to_string(kQuantVersion) + ")");
  // Without blocks the version does not matter for the layout, yet only 0 and 2 are accepted: 1
  // and 2001 pass as f16, 1001 is refused.
  if (!quantised && qntvr != 0 && qntvr != kQuantVersion)
    throw unsupported("quantisation version " + std::to_string(qntvr));
  // The eleventh value, ftype, is left out because 0 is valid there. Head counts above zero also
  // keep the remainders below from dividing by zero.
  for (int i = 0; i < 10; ++i)
    if (h[i] <= 0) throw damaged("hyper-parameter " + std::to_string(i + 1) + " is " + std::to_string(h[i]));
  const std::int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3],
                     n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7], n_mels = h[9];
  // English-only, multilingual and large-v3 vocabularies: whisper.cpp's special tokens sit at
  // fixed places in them.
  if (n_vocab < 51864 || n_vocab > 51866) throw unsupported("vocabulary of " + std::to_string(n_vocab) + " tokens");
  if (n_audio_ctx != kAudioCtx || n_text_ctx != kTextCtx)
    throw unsupported("context sizes " + std::to_string(n_audio_ctx) + " and " + std::to_string(n_text_ctx));
  if (n_text_state != n_audio_state) throw damaged("encoder and decoder widths differ");
  if (n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0)
    throw damaged("the width is not a multiple of the attention heads");
  // Limits the map built below; a damaged count in the billions would otherwise have
  // expected_tensors add names until memory ran out.
  if (h[4] > 256 || h[8] > 256) throw damaged("too many layers");

  // Mel filters.
  const auto n_mel = r.get<std::int32_t>("the mel filters");
  const auto n_fft = r.get<std::int32_t>("the mel filters");
  if (n_mel != n_mels || n_fft != kFftBins)
    throw damaged("mel filters of " + std::to_string(n_mel) + " x " + std::to_string(n_fft));
  // With 80 mel bands this is 80 x 201 x 4 = 64,320 bytes. The values are passed over, not
  // checked.
  r.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float), "the mel filters");

  // Vocabulary.
  const auto words = r.get<std::int32_t>("the vocabulary");
  // Fewer words than n_vocab are accepted, more are not.
  if (words < 0 || words > n_vocab) throw damaged("vocabulary count " + std::to_string(words));
  // Each entry is a length followed by that many bytes. A damaged length fails in skip, since
  // nothing is allocated for it.
  for (std::int32_t i = 0; i < words; ++i) r.skip(r.get<std::uint32_t>("the vocabulary"), "the vocabulary");

  // Tensors: each exactly once, of the expected name, shape and type, its data inside the file.
  auto expected = expected_tensors(h, *wtype);
  std::size_t seen = 0;
  // Ends only exactly at the end of the file; stray bytes after the last tensor are read as
  // another header and refused.
  while (r.left() > 0) {
    const auto n_dims = r.get<std::int32_t>("a tensor header");
    const auto length = r.get<std::int32_t>("a tensor header");
    const auto ttype = r.get<std::int32_t>("a tensor header");
    if (n_dims < 1 || n_dims > 4) throw damaged("a tensor with " + std::to_string(n_dims) + " dimensions");
    // Checked before the string is allocated, so a damaged length cannot ask for a huge one.
    if (length <= 0 || length > 256) throw damaged("a tensor name of " + std::to_string(length) + " bytes");
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t i = 0; i < n_dims; ++i) {
      ne[i] = r.get<std::int32_t>("a tensor header");
      if (ne[i] <= 0) throw damaged("a tensor dimension of " + std::to_string(ne[i]));
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    r.bytes(name.data(), name.size(), "a tensor name");
    auto it = expected.find(name);
    if (it == expected.end()) throw damaged("unknown tensor '" + name + "'");
    Expected& e = it->second;
    if (e.seen) throw damaged("tensor '" + name + "' appears twice");
    // From here on the dimensions equal those derived from the checked header, so the size
    // computed below rests on them and not on free input.
    if (ne != e.ne) throw damaged("tensor '" + name + "' has shape " + shape_text(ne) + ", expected " + shape_text(e.ne));
    const TypeInfo* t = type_info(ttype);
    if (!t) throw unsupported("tensor '" + name + "' has unknown type " + std::to_string(ttype));
    if (ttype != e.type)
      throw damaged("tensor '" + name + "' has type " + t->name + ", expected " + type_info(e.type)->name);
    // A width of 384 fits 32-value blocks (12 of them) but not 256-value ones, where 128 values
    // are left over.
    if (ne[0] % t->block != 0) throw unsupported("tensor '" + name + "' does not fit " + t->name + " blocks");
    // Each dimension is below 2^31, so the element count fits easily before the bytes are counted.
    const std::uint64_t rows = std::uint64_t(ne[1]) * std::uint64_t(ne[2]) * std::uint64_t(ne[3]);
    // For 384 values in q5_0: 384 / 32 = 12 blocks of 22 bytes, 264 bytes in a row.
    const std::uint64_t row_bytes = std::uint64_t(ne[0] / t->block) * std::uint64_t(t->bytes);
    // Dividing avoids the overflow that multiplying first could cause. For 100 rows of 264 bytes
    // with 20,000 left, 20,000 / 100 = 200 is less than 264, so the tensor is refused.
    if (rows != 0 && row_bytes > r.left() / rows) throw damaged("tensor '" + name + "' runs past the end of the file");
    r.skip(rows * row_bytes, "tensor '" + name + "'");
    e.seen = true;
    ++seen;
  }
  // Names outside the map and repeats were refused above, so equal counts mean a complete model.
  // Otherwise the first missing tensor in name order is reported.
  if (seen != expected.size()) {
    for (const auto& [name, e] : expected)
      if (!e.seen) throw damaged("tensor '" + name + "' is missing");
  }
}

}  // namespace

void check_whisper_model(const fs::path& file, std::string_view name) {
  try {
    check_file(file);
  } catch (const core::Error& e) {
    // The download passes the model's final name, because the partial file's own is a hidden
    // temporary one. Exceptions other than core::Error pass through unchanged.
    throw e.with_context("Speech model " + (name.empty() ? file.filename().string() : std::string(name)) + " is ");
  }
}

}  // namespace models
