#include "Tensor/Tensor.h"

#include "Tensor/Kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tensor {

size_t dtypeSize(DType type) {
  switch (type) {
    case DType::F32: case DType::U32: case DType::I32: return 4;
    case DType::F16: case DType::BF16: return 2;
    case DType::U8: return 1;
  }
  return 1;
}

const char* dtypeName(DType type) {
  switch (type) {
    case DType::F32: return "F32";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
    case DType::U32: return "U32";
    case DType::U8: return "U8";
    case DType::I32: return "I32";
  }
  return "?";
}

bool isFloat(DType type) { return type == DType::F32 || type == DType::F16 || type == DType::BF16; }

float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      int e = -1;
      do { ++e; man <<= 1; } while ((man & 0x400u) == 0);
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((man & 0x3ffu) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0));
  if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // overflows to infinity
  if (absx < 0x38800000u) {  // below the smallest normal half: a subnormal, in units of 2^-24
    float v;
    std::memcpy(&v, &absx, 4);
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(v * 16777216.0f)));
  }
  uint32_t rounded = absx + 0xfffu + ((absx >> 13) & 1u);
  return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

float bf16ToFloat(uint16_t b) {
  uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t floatToBf16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);
  x += 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>(x >> 16);
}

namespace {

// The blocks this thread's Scratches gave back, the most recent last, up to
// kKeptBytes in all (a 30 s take's largest set of buffers at once is about
// 60 MB): a take's buffers come back in the same sizes layer after layer, and
// blocks a take no longer uses are pushed out by those it does.
struct KeptBlocks {
  struct Block {
    float* data;
    size_t room;
  };
  std::vector<Block> blocks;
  size_t bytes = 0;
  ~KeptBlocks();
};
thread_local KeptBlocks kept;
// Cleared when the thread's blocks are gone: a tensor that outlives them (a
// static one, destroyed after the thread's own objects at exit) is freed, not kept.
thread_local bool keeping = true;
KeptBlocks::~KeptBlocks() {
  keeping = false;
  for (const Block& b : blocks) delete[] b.data;
}
constexpr size_t kKeptBytes = size_t{64} << 20;
// Below this malloc's own bins keep them.
constexpr size_t kKeptFloats = (size_t{64} << 10) / sizeof(float);

}  // namespace

namespace {

// Room for at least n floats, a kept block where one holds them (and holds
// no more than `most`): `room` is what it holds.
float* takeFloats(size_t n, size_t& room, size_t most = std::numeric_limits<size_t>::max()) {
  room = n;
  if (n >= kKeptFloats) {
    // The smallest kept block that holds n floats, however much larger: the
    // phases of a take (the subsampling's few large buffers, then the layers'
    // many smaller ones) then share their room instead of adding up.
    size_t best = kept.blocks.size();
    for (size_t i = 0; i < kept.blocks.size(); ++i) {
      const size_t r = kept.blocks[i].room;
      if (r >= n && r <= most && (best == kept.blocks.size() || r < kept.blocks[best].room)) best = i;
    }
    if (best < kept.blocks.size()) {
      float* data = kept.blocks[best].data;
      room = kept.blocks[best].room;
      kept.bytes -= room * sizeof(float);
      kept.blocks.erase(kept.blocks.begin() + static_cast<std::ptrdiff_t>(best));
      return data;
    }
  }
  return new float[n];
}

void giveFloats(float* data, size_t room) {
  const size_t bytes = room * sizeof(float);
  if (room < kKeptFloats || bytes > kKeptBytes || !keeping) {
    delete[] data;
    return;
  }
  while (kept.bytes + bytes > kKeptBytes) {
    delete[] kept.blocks.front().data;
    kept.bytes -= kept.blocks.front().room * sizeof(float);
    kept.blocks.erase(kept.blocks.begin());
  }
  kept.blocks.push_back({data, room});
  kept.bytes += bytes;
}

}  // namespace

Scratch::Scratch(size_t n) : data_(nullptr), size_(n), room_(n) { data_ = takeFloats(n, room_); }

Scratch::~Scratch() { giveFloats(data_, room_); }

void* detail::takeKept(size_t bytes) {
  // On a cache line, with the block and its room just in front.
  constexpr size_t kLine = 64;
  // No block much larger than asked for: a tensor may live as long as its
  // model, and would hold all of a block that takes' buffers could share.
  size_t room = 0;
  const size_t n = (bytes + 2 * kLine + sizeof(float) - 1) / sizeof(float);
  float* block = takeFloats(n, room, 2 * n);
  const auto at = (reinterpret_cast<uintptr_t>(block) + 2 * sizeof(size_t) + kLine - 1) & ~uintptr_t{kLine - 1};
  auto* header = reinterpret_cast<unsigned char*>(at) - 2 * sizeof(size_t);
  std::memcpy(header, &block, sizeof block);
  std::memcpy(header + sizeof(size_t), &room, sizeof room);
  return reinterpret_cast<void*>(at);
}

void detail::giveKept(void* p) {
  if (!p) return;
  const auto* header = static_cast<const unsigned char*>(p) - 2 * sizeof(size_t);
  float* block = nullptr;
  size_t room = 0;
  std::memcpy(&block, header, sizeof block);
  std::memcpy(&room, header + sizeof(size_t), sizeof room);
  giveFloats(block, room);
}

std::string shapeText(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

int64_t elementCount(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw Error("negative dimension in shape " + shapeText(shape));
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) throw Error("shape " + shapeText(shape) + " is too large");
    n *= d;
  }
  return n;
}

namespace {
// Large tensors live in the blocks the threads keep, as Scratches do: a
// take's tensors (its features, the decoder's cross-attention keys and
// values) are megabytes each, a fresh allocation of which was faulted in
// page by page every take.
struct HeapBlock {
  explicit HeapBlock(size_t n) : p(n ? detail::takeKept(n) : nullptr) {}
  ~HeapBlock() { detail::giveKept(p); }
  void* p;
};
}  // namespace

Tensor::Tensor(Shape shape, DType type) : Tensor(uninitialized(std::move(shape), type)) {
  if (bytes()) std::memset(data_, 0, bytes());
}

Tensor Tensor::uninitialized(Shape shape, DType type) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.type_ = type;
  t.count_ = elementCount(t.shape_);
  const size_t n = t.bytes();
  if (t.count_ > 0 && n / dtypeSize(type) != static_cast<size_t>(t.count_)) throw Error("tensor too large");
  auto block = std::make_shared<HeapBlock>(n);
  t.data_ = block->p;
  t.owner_ = std::shared_ptr<const void>(block, block->p);
  t.defined_ = true;
  return t;
}

Tensor Tensor::view(Shape shape, DType type, const void* data, std::shared_ptr<const void> owner) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.type_ = type;
  t.count_ = elementCount(t.shape_);
  t.data_ = const_cast<void*>(data);
  t.owner_ = std::move(owner);
  t.borrowed_ = true;
  t.defined_ = true;
  return t;
}

Tensor Tensor::fromFloats(Shape shape, const std::vector<float>& values) {
  Tensor t(std::move(shape), DType::F32);
  if (static_cast<size_t>(t.size()) != values.size()) throw Error("fromFloats: " + std::to_string(values.size()) + " values for shape " + shapeText(t.shape()));
  if (!values.empty()) std::memcpy(t.f32(), values.data(), values.size() * 4);
  return t;
}

int64_t Tensor::dim(int axis) const {
  int n = ndim();
  if (axis < 0) axis += n;
  if (axis < 0 || axis >= n) throw Error("axis out of range for shape " + shapeText(shape_));
  return shape_[static_cast<size_t>(axis)];
}

void* Tensor::mutableRaw() {
  if (borrowed_) throw Error("tensor is a read-only view");
  return data_;
}

void Tensor::check(DType type) const {
  if (type_ != type) throw Error(std::string("tensor holds ") + dtypeName(type_) + ", not " + dtypeName(type));
}

Tensor Tensor::reshaped(Shape shape) const {
  if (elementCount(shape) != count_) throw Error("cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

void halvesToFloats(const uint16_t* in, int64_t n, float* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool f16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  if (f16c) return kernels::detail::halfToFloatF16c(in, n, out);
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = halfToFloat(in[i]);
}

Tensor Tensor::toF32() const {
  // Every value is written: a packed checkpoint's group scales and biases
  // (a hundred megabytes of floats for Whisper Turbo) were zeroed first, then
  // converted one branchy value at a time, most of its load.
  Tensor out = uninitialized(shape_, DType::F32);
  float* o = out.f32();
  const int64_t n = count_;
  switch (type_) {
    case DType::F32: if (n) std::memcpy(o, data_, static_cast<size_t>(n) * 4); break;
    case DType::F16: halvesToFloats(data<uint16_t>(), n, o); break;
    case DType::BF16: { auto p = data<uint16_t>(); for (int64_t i = 0; i < n; ++i) o[i] = bf16ToFloat(p[i]); break; }
    case DType::U32: { auto p = data<uint32_t>(); for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(p[i]); break; }
    case DType::I32: { auto p = data<int32_t>(); for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(p[i]); break; }
    case DType::U8: { auto p = data<uint8_t>(); for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(p[i]); break; }
  }
  return out;
}

Tensor Tensor::clone() const {
  Tensor out(shape_, type_);
  if (bytes()) std::memcpy(out.mutableRaw(), data_, bytes());
  return out;
}

}  // namespace tensor
