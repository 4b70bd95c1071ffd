/*
 * Builds a model file in one forward pass: header, mel filters, vocabulary, then tensors.
 * write_model takes the sizes from Shape and sends each field through Writer, so the order of the
 * calls is the file format. The weights are either random or zero apart from the final decoder
 * scale and, when a word is set, a few embedding values that steer the decoder to it. model_bytes
 * goes through a temporary file to return the same content in memory, and patch_i32 alters one
 * value of a finished file.
 */
#include "tiny_model.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace testmodel {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;
// The vocabulary strings cover ids 0 to 50255, so this id and the next have an embedding row but
// no string.
constexpr std::int32_t kTokenEot = 50256;
constexpr std::int32_t kTokenNoTimestamps = 50362;

// Moves the exponent from bias 127 to 15 and cuts the mantissa from 23 to 10 bits without
// rounding. 1.0 has exponent 127, which becomes 15 and gives 0x3C00. Magnitudes below 2^-14 become
// a signed zero, and those from 65536 up become infinity.
std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  std::uint32_t sign = (x >> 16) & 0x8000;
  std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mant = x & 0x7FFFFF;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
  return static_cast<std::uint16_t>(sign | (exp << 10) | (mant >> 13));
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& p) : out_(p, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + p.string());
  }
  template <class T>
  void put(T v) {
    // The argument's type sets the width of the field, so callers must pass exact 32-bit types.
    // Bytes go out in the host's order.
    out_.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void bytes(const void* p, std::size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
  // A failed write leaves the stream in its failed state, so this one check also covers the
  // earlier writes and the final flush. Leaving the closing to the destructor would lose the
  // error.
  void close() {
    out_.close();
    if (!out_) throw std::runtime_error("write failed");
  }

 private:
  std::ofstream out_;
};

}  // namespace

// Fields not set here keep their defaults. Each head is 64 wide, as in the other shapes: 384 / 6.
Shape tiny_en_shape() {
  Shape s;
  s.n_state = 384;
  s.n_head = 6;
  s.n_layer = 4;
  return s;
}

Shape base_en_shape() {
  Shape s;
  s.n_state = 512;
  s.n_head = 8;
  s.n_layer = 6;
  return s;
}

std::uintmax_t write_model(const std::filesystem::path& file, const Options& o) {
  const Shape& s = o.shape;
  Writer w(file);
  w.put(kMagic);
  // State, heads and layers appear twice, first for the encoder and then for the decoder, which
  // share one size here. The closing 1 is the file type: the magic and ten values before it take
  // 44 bytes, which is kFileTypeOffset.
  for (std::int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_state, s.n_head, s.n_layer, s.n_text_ctx, s.n_state,
                         s.n_head, s.n_layer, s.n_mels, std::int32_t{1}})
    w.put(v);

  // Mel filters: n_mel x n_fft floats.
  const std::int32_t n_fft = 201;
  w.put(s.n_mels);
  w.put(n_fft);
  // Zero filters give the same mel values for any sound, so the answer does not depend on the
  // audio.
  std::vector<float> filters(static_cast<std::size_t>(s.n_mels) * n_fft, 0.0f);
  if (o.random)
    for (std::size_t i = 0; i < filters.size(); ++i) filters[i] = (i % 7) * 0.01f;
  w.bytes(filters.data(), filters.size() * sizeof(float));

  // Vocabulary: 50256 strings; token 220 is a blank (blank suppression looks it up).
  const std::int32_t n_text_vocab = 50256;
  w.put(n_text_vocab);
  for (std::int32_t i = 0; i < n_text_vocab; ++i) {
    // The blank keeps token 220 even if word_token is 220. Other tokens get a distinct filler such
    // as t5.
    std::string t = i == 220 ? std::string(" ") : (i == o.word_token && !o.word.empty()) ? o.word : "t" + std::to_string(i);
    w.put(static_cast<std::uint32_t>(t.size()));
    w.bytes(t.data(), t.size());
  }

  // The fixed seed repeats the same weights on each run with the same standard library.
  std::mt19937 rng(42);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  const std::int32_t n = s.n_state;

  // Each tensor: dims, name length, type (0 = f32, 1 = f16), the dims, the name, the data.
  auto tensor = [&](const std::string& name, std::vector<std::int32_t> ne, bool f16, float fill = 0.0f,
                    const std::function<void(std::vector<float>&)>& shape_data = nullptr) {
    w.put(static_cast<std::int32_t>(ne.size()));
    w.put(static_cast<std::int32_t>(name.size()));
    w.put(static_cast<std::int32_t>(f16 ? 1 : 0));
    std::size_t count = 1;
    for (auto d : ne) {
      w.put(d);
      count *= static_cast<std::size_t>(d);
    }
    w.bytes(name.data(), name.size());
    std::vector<float> data(count, fill);
    // A fill of zero counts as not given, so only those tensors get random values; a nonzero fill
    // stays constant.
    if (o.random && fill == 0.0f)
      for (auto& x : data) x = dist(rng);
    // Runs after the fill and before the conversion to half floats, so its values reach the file
    // in either type.
    if (shape_data) shape_data(data);
    if (f16) {
      std::vector<std::uint16_t> h(count);
      for (std::size_t i = 0; i < count; ++i) h[i] = to_half(data[i]);
      w.bytes(h.data(), h.size() * 2);
    } else {
      w.bytes(data.data(), data.size() * sizeof(float));
    }
  };
  // p is the name prefix with its closing dot. Only decoder blocks have the cross-attention
  // tensors.
  auto layer_tensors = [&](const std::string& p, bool cross) {
    // With random weights the norm scale is 1, which also keeps the random fill away. Otherwise it
    // is zero, so the block adds nothing to its input.
    tensor(p + "mlp_ln.weight", {n}, false, o.random ? 1.0f : 0.0f);
    tensor(p + "mlp_ln.bias", {n}, false);
    tensor(p + "mlp.0.weight", {n, 4 * n}, true);
    tensor(p + "mlp.0.bias", {4 * n}, false);
    tensor(p + "mlp.2.weight", {4 * n, n}, true);
    tensor(p + "mlp.2.bias", {n}, false);
    tensor(p + "attn_ln.weight", {n}, false, o.random ? 1.0f : 0.0f);
    tensor(p + "attn_ln.bias", {n}, false);
    tensor(p + "attn.query.weight", {n, n}, true);
    tensor(p + "attn.query.bias", {n}, false);
    tensor(p + "attn.key.weight", {n, n}, true);
    tensor(p + "attn.value.weight", {n, n}, true);
    tensor(p + "attn.value.bias", {n}, false);
    tensor(p + "attn.out.weight", {n, n}, true);
    tensor(p + "attn.out.bias", {n}, false);
    if (!cross) return;
    tensor(p + "cross_attn_ln.weight", {n}, false, o.random ? 1.0f : 0.0f);
    tensor(p + "cross_attn_ln.bias", {n}, false);
    tensor(p + "cross_attn.query.weight", {n, n}, true);
    tensor(p + "cross_attn.query.bias", {n}, false);
    tensor(p + "cross_attn.key.weight", {n, n}, true);
    tensor(p + "cross_attn.value.weight", {n, n}, true);
    tensor(p + "cross_attn.value.bias", {n}, false);
    tensor(p + "cross_attn.out.weight", {n, n}, true);
    tensor(p + "cross_attn.out.bias", {n}, false);
  };

  // The first dimension is contiguous in memory, so this is one run of n values for each position.
  tensor("encoder.positional_embedding", {n, s.n_audio_ctx}, false);
  tensor("encoder.conv1.weight", {3, s.n_mels, n}, true);
  tensor("encoder.conv1.bias", {1, n}, false);
  tensor("encoder.conv2.weight", {3, n, n}, true);
  tensor("encoder.conv2.bias", {1, n}, false);
  tensor("encoder.ln_post.weight", {n}, false, o.random ? 1.0f : 0.0f);
  tensor("encoder.ln_post.bias", {n}, false);
  for (int l = 0; l < s.n_layer; ++l) layer_tensors("encoder.blocks." + std::to_string(l) + ".", false);

  tensor("decoder.positional_embedding", {n, s.n_text_ctx}, false);
  // Token embeddings, one row of n_state per token. With every other weight zero the decoder's
  // output for a token is its normalised embedding, and the logits are its dot products with the
  // embedding rows: <|notimestamps|> = p1 points most at the word (2 p1 + p2), whose own output
  // points most at end-of-text (10 p2).
  tensor("decoder.token_embedding.weight", {n, s.n_vocab}, true, 0.0f, [&](std::vector<float>& d) {
    if (o.random || o.word.empty()) return;
    // The token must be below n_vocab, and n at least 4 for the values set below.
    auto row = [&](std::int32_t token) { return d.data() + static_cast<std::size_t>(token) * n; };
    float* nt = row(kTokenNoTimestamps);
    // Each pair sums to zero, so subtracting the mean in the layer norm keeps the direction. The
    // products with this row are 2 for itself, 4 for the word and 0 for end-of-text. With the
    // word's row they are 4, 10 and 20, so end-of-text follows the word.
    nt[0] = 1, nt[1] = -1;
    float* word = row(o.word_token);
    word[0] = 2, word[1] = -2, word[2] = 1, word[3] = -1;
    float* eot = row(kTokenEot);
    eot[2] = 10, eot[3] = -10;
  });
  // The factor 10 widens the gaps between the logits; with zero here they would all be equal.
  tensor("decoder.ln.weight", {n}, false, o.random ? 1.0f : 10.0f);
  tensor("decoder.ln.bias", {n}, false);
  for (int l = 0; l < s.n_layer; ++l) layer_tensors("decoder.blocks." + std::to_string(l) + ".", true);
  // Must come before the size is read, or buffered bytes would not be counted.
  w.close();
  return std::filesystem::file_size(file);
}

std::string model_bytes(const Options& opts) {
  // The random part keeps test processes running side by side off each other's file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("ostrel-tiny-model-" + std::to_string(std::random_device{}()) + ".bin");
  write_model(file, opts);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  return bytes;
}

void patch_i32(const std::filesystem::path& file, std::size_t offset, std::int32_t value) {
  // Opening for reading and writing keeps the existing content; writing alone would empty the
  // file.
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
  if (!f) throw std::runtime_error("cannot patch " + file.string());
}

}  // namespace testmodel
