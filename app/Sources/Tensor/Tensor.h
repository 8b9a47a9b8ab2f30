#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A small array type for the speech models: a shape, an element type and one
// contiguous, row-major buffer that is either owned on the heap or borrowed
// from a read-only mapping (a checkpoint file) kept alive by `owner`.
namespace tensor {

enum class DType { F32, F16, BF16, U32, U8, I32 };

size_t dtypeSize(DType type);
const char* dtypeName(DType type);      // the safetensors spelling: "F32", "BF16", ...
bool isFloat(DType type);               // F32, F16, BF16

// Half-precision and bfloat16 conversions (round to nearest even).
float halfToFloat(uint16_t h);
// n float16 values as floats, exactly (with F16C where the processor has it).
void halvesToFloats(const uint16_t* in, int64_t n, float* out);
uint16_t floatToHalf(float f);
float bf16ToFloat(uint16_t b);
uint16_t floatToBf16(float f);

// Every failure of this library: a message that names the thing and the fault.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Shape = std::vector<int64_t>;
std::string shapeText(const Shape& shape);  // "[2, 3]"

// Element count of a shape; throws Error on negative sizes or overflow.
int64_t elementCount(const Shape& shape);

// Working floats left uninitialised: every use writes each element before
// reading it, and zeroing megabytes on the calling thread between two parallel
// products is time no other thread can share. Large ones are kept by the
// thread that gave them back, for its next Scratch they fit: a fresh
// allocation of megabytes is faulted in page by page on the allocating
// thread (14 us a page on a virtual machine here), every layer of every take,
// and malloc gives the memory of a thread's arena back to the system once
// it is all free.
class Scratch {
 public:
  explicit Scratch(size_t n);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }

 private:
  float* data_;
  size_t size_, room_;
};

// Room from the blocks the calling thread keeps for its Scratches, on a
// cache line, for buffers that outlive a scope: tensors, and buffers that
// grow, as a decoder's keys and values do a token at a time (std::vector's
// every growth into fresh memory faulted its pages in on the decoding
// thread, some eight a step at 14 us each, take after take). Given back
// from any thread, to that thread's blocks.
namespace detail {
void* takeKept(size_t bytes);
void giveKept(void* p);
}  // namespace detail
template <class T>
struct KeptAllocator {
  using value_type = T;
  KeptAllocator() = default;
  template <class U>
  KeptAllocator(const KeptAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(detail::takeKept(n * sizeof(T))); }
  void deallocate(T* p, size_t) { detail::giveKept(p); }
  template <class U>
  bool operator==(const KeptAllocator<U>&) const { return true; }
};
using KeptFloats = std::vector<float, KeptAllocator<float>>;
// The same room with what resize() adds left as it was, for buffers whose
// every element is written before it is read: zeroed, the caller's thread
// alone went over all of it (a decoder's start, 49 MB of keys and values).
template <class T>
struct UnzeroedKeptAllocator : KeptAllocator<T> {
  UnzeroedKeptAllocator() = default;
  template <class U>
  UnzeroedKeptAllocator(const UnzeroedKeptAllocator<U>&) {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

class Tensor {
 public:
  Tensor() = default;
  // Zero-filled heap tensor.
  Tensor(Shape shape, DType type = DType::F32);
  // A borrowed view of `data`, kept alive by `owner`.
  static Tensor view(Shape shape, DType type, const void* data, std::shared_ptr<const void> owner);
  static Tensor fromFloats(Shape shape, const std::vector<float>& values);
  // A heap tensor whose contents are left as the allocator gives them, for
  // callers that write every element: its pages are first touched by
  // whichever threads write them, not all by this one zero-filling them.
  static Tensor uninitialized(Shape shape, DType type = DType::F32);

  const Shape& shape() const { return shape_; }
  int64_t dim(int axis) const;  // negative axes count from the end
  int ndim() const { return static_cast<int>(shape_.size()); }
  DType dtype() const { return type_; }
  int64_t size() const { return count_; }
  size_t bytes() const { return static_cast<size_t>(count_) * dtypeSize(type_); }
  bool empty() const { return !data_ && count_ == 0 && shape_.empty(); }
  bool defined() const { return defined_; }
  bool borrowed() const { return borrowed_; }

  const void* raw() const { return data_; }
  // Writable only when owned; throws Error for a borrowed view.
  void* mutableRaw();

  template <class T> const T* data() const { return static_cast<const T*>(data_); }
  template <class T> T* data() { return static_cast<T*>(mutableRaw()); }
  float* f32() { check(DType::F32); return data<float>(); }
  const float* f32() const { check(DType::F32); return data<float>(); }

  // Same buffer, another shape of equal element count.
  Tensor reshaped(Shape shape) const;
  // A copy in 32-bit floats (from any float or integer type).
  Tensor toF32() const;
  // An owned copy of the same type.
  Tensor clone() const;

 private:
  void check(DType type) const;
  Shape shape_;
  DType type_ = DType::F32;
  int64_t count_ = 0;
  std::shared_ptr<const void> owner_;
  void* data_ = nullptr;
  bool borrowed_ = false;
  bool defined_ = false;
};

}  // namespace tensor
