#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "Tensor/Tensor.h"
#include "Tensor/ThreadPool.h"

using namespace tensor;

namespace {
float bitsToFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
}  // namespace

TEST(DType, HalfConversionsRoundTripEveryCode) {
  // Every finite half survives float and back; NaNs stay NaN.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    float f = halfToFloat(static_cast<uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(f))));
      continue;
    }
    ASSERT_EQ(floatToHalf(f), h) << "code " << h;
  }
}

TEST(DType, HalvesInBulkAreEveryCodeExactly) {
  // The vectorised conversion (and its tail, one code short of a vector) against the one-value one, bit for bit.
  std::vector<uint16_t> codes(0x10000 - 1);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i + 1);
  std::vector<float> bulk(codes.size());
  halvesToFloats(codes.data(), static_cast<int64_t>(codes.size()), bulk.data());
  for (size_t i = 0; i < codes.size(); ++i) {
    const float one = halfToFloat(codes[i]);
    uint32_t a, b;
    std::memcpy(&a, &bulk[i], 4);
    std::memcpy(&b, &one, 4);
    if (std::isnan(one)) ASSERT_TRUE(std::isnan(bulk[i])) << "code " << codes[i];
    else ASSERT_EQ(a, b) << "code " << codes[i];
  }
}

TEST(DType, HalfAndBfloatKnownValues) {
  struct Case { float value; uint16_t half; uint16_t bf16; };
  const Case cases[] = {
      {0.0f, 0x0000, 0x0000},          {-0.0f, 0x8000, 0x8000},     {1.0f, 0x3c00, 0x3f80},
      {-2.0f, 0xc000, 0xc000},         {65504.0f, 0x7bff, 0x4780},  {5.9604645e-8f, 0x0001, 0x3380},
      {6.1035156e-5f, 0x0400, 0x3880}, {1e6f, 0x7c00, 0x4974},     {0.1f, 0x2e66, 0x3dcd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    EXPECT_EQ(floatToBf16(c.value), c.bf16) << c.value;
  }
  EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(halfToFloat(0x7c00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(bf16ToFloat(0x3f80), 1.0f);
  // Round to nearest even: 1 + 2^-11 is half-way between two halves and goes to the even one.
  EXPECT_EQ(floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3c00);
  EXPECT_EQ(floatToHalf(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3c02);
  EXPECT_EQ(floatToBf16(bitsToFloat(0x3f808000)), 0x3f80);
  EXPECT_EQ(floatToBf16(bitsToFloat(0x3f818000)), 0x3f82);
}

TEST(TensorType, ShapesViewsAndConversions) {
  Tensor t = Tensor::fromFloats({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.size(), 6);
  EXPECT_EQ(t.dim(-1), 3);
  EXPECT_EQ(shapeText(t.shape()), "[2, 3]");
  Tensor r = t.reshaped({3, 2});
  EXPECT_EQ(r.f32()[5], 6.0f);
  EXPECT_THROW(t.reshaped({4, 2}), Error);
  EXPECT_THROW(Tensor({-1, 2}), Error);
  EXPECT_THROW(elementCount({1ll << 40, 1ll << 40}), Error);

  std::vector<uint16_t> halves = {0x3c00, 0xc000};
  auto owner = std::make_shared<std::vector<uint16_t>>(halves);
  Tensor v = Tensor::view({2}, DType::F16, owner->data(), owner);
  EXPECT_TRUE(v.borrowed());
  EXPECT_THROW(v.mutableRaw(), Error);
  Tensor f = v.toF32();
  EXPECT_EQ(f.f32()[0], 1.0f);
  EXPECT_EQ(f.f32()[1], -2.0f);
  EXPECT_THROW(v.f32(), Error);

  // A new tensor is zeros even where the heap hands back memory that held
  // other values; one left unfilled still has its shape, room and checks.
  for (int round = 0; round < 3; ++round) {
    Tensor z({64, 1024});
    for (int64_t i = 0; i < z.size(); ++i) ASSERT_EQ(z.f32()[i], 0.0f) << "round " << round << " at " << i;
    std::fill(z.f32(), z.f32() + z.size(), 5.0f);
  }
  Tensor u = Tensor::uninitialized({3, 5}, DType::BF16);
  EXPECT_EQ(u.size(), 15);
  EXPECT_EQ(u.dtype(), DType::BF16);
  EXPECT_EQ(u.bytes(), 30u);
  EXPECT_FALSE(u.borrowed());
  u.data<uint16_t>()[14] = 0x3f80;
  EXPECT_EQ(u.toF32().f32()[14], 1.0f);
  EXPECT_THROW(Tensor::uninitialized({-1, 2}), Error);
  EXPECT_THROW(Tensor::uninitialized({1ll << 40, 1ll << 40}), Error);
}

// A large Scratch given back is taken again by the next one on the same
// thread that it holds, the smallest such block first, and serves one Scratch
// at a time; another thread keeps its own.
TEST(ScratchRoom, LargeBuffersAreTakenAgainWhereTheyFit) {
  constexpr size_t kLarge = 1 << 20;  // floats
  const float *big = nullptr, *medium = nullptr;
  {
    Scratch a(kLarge), b(kLarge / 2);
    big = a.data(), medium = b.data();
  }
  const float *shorter = nullptr, *second = nullptr;
  {
    Scratch small(kLarge / 8);
    EXPECT_EQ(small.data(), medium) << "the smallest block that holds it";
    Scratch b(kLarge - 1000);
    EXPECT_EQ(b.data(), big);
    EXPECT_EQ(b.size(), kLarge - 1000);
    b[b.size() - 1] = 1.0f;
    Scratch c(kLarge / 8);
    EXPECT_NE(c.data(), big) << "a kept block serves one Scratch at a time";
    EXPECT_NE(c.data(), medium);
    shorter = b.data(), second = c.data();
  }
  std::thread([&] {
    Scratch other(kLarge);
    EXPECT_NE(other.data(), shorter);
    EXPECT_NE(other.data(), second);
  }).join();
  // Buffers of ever larger sizes, as takes of growing length bring them: past
  // the thread's limit the oldest go, and the newest stays for the next one.
  std::thread([] {
    const float* newest = nullptr;
    size_t last = 0;
    for (size_t n = 3 << 20; n < (size_t{8} << 20); n += n / 3) {  // 12 MB to 28 MB, 78 MB in all
      Scratch s(n);
      s[n - 1] = 1.0f;
      newest = s.data(), last = n;
    }
    Scratch again(last);
    EXPECT_EQ(again.data(), newest);
  }).join();
}

TEST(Scratch, GrowingBuffersTakeKeptBlocksAndGiveThemBackWhole) {
  std::thread([] {
    const size_t big = size_t{1} << 22;  // 16 MB
    const float* block = nullptr;
    {
      Scratch s(big);
      block = s.data();
    }
    {
      KeptFloats rows(big * 3 / 4, 1.0f);
      EXPECT_TRUE(rows.data() > block && rows.data() < block + big) << "a kept block serves a growing buffer too";
      EXPECT_EQ(reinterpret_cast<uintptr_t>(rows.data()) % 64, 0u);
    }
    {
      // But not one far smaller, which would hold all of the block as long as it lives.
      Tensor small({256, 1024});
      EXPECT_FALSE(small.f32() >= block && small.f32() < block + big);
    }
    {
      // The block came back with its own size, not the smaller one the buffer asked for.
      Scratch again(big);
      EXPECT_EQ(again.data(), block);
    }
    // Growing row by row, from fresh room into kept blocks and past them, keeps every value.
    KeptFloats rows;
    for (size_t i = 0; i < big + 5000; ++i) rows.push_back(static_cast<float>(i % 1000));
    for (size_t i = 0; i < rows.size(); i += 997) ASSERT_EQ(rows[i], static_cast<float>(i % 1000)) << i;
  }).join();
}

TEST(Scratch, LargeTensorsTakeKeptRoomAndGiveItBack) {
  std::thread([] {
    const float* first = nullptr;
    {
      Tensor t({1024, 1024});
      first = t.f32();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
      t.f32()[1024 * 1024 - 1] = 3.0f;
    }
    // The next take's tensor of that size is the same room, zeroed again.
    Tensor again({1024, 1024});
    EXPECT_EQ(again.f32(), first);
    EXPECT_EQ(again.f32()[1024 * 1024 - 1], 0.0f);
  }).join();
  // A tensor that outlives the thread's kept blocks (destroyed after them at
  // the thread's exit, as static tensors are at the program's) is freed, not
  // handed to blocks that are gone.
  std::thread([] {
    thread_local std::optional<Tensor> late;
    late.emplace(Shape{1 << 20});
    late->f32()[0] = 1.0f;
  }).join();
}

TEST(Pool, ParallelForCoversEveryIndexOnce) {
  // Also in as many pieces as the caller allows a thread: at most that many,
  // and, where the range has room for them, more than half of them.
  for (int threads : {1, 3, 8}) {
    ThreadPool pool(threads);
    for (int perThread : {1, 4, 32})
      for (int64_t n : {0, 1, 7, 1000}) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
        std::atomic<int> pieces{0};
        pool.parallelFor(
            n, 3,
            [&](int64_t b, int64_t e) {
              ++pieces;
              for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
            },
            perThread);
        for (int64_t i = 0; i < n; ++i)
          ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << threads << " threads, " << perThread << " pieces a thread, n " << n;
        if (threads > 1 && n == 1000) {
          EXPECT_LE(pieces.load(), threads * perThread);
          EXPECT_GT(pieces.load(), threads * perThread / 2);
        }
      }
  }
}

TEST(Pool, JobsBackToBackAndAfterTheWorkersSlept) {
  // Thousands of small jobs in a row, as decoding hands them out, with pauses
  // long enough for the workers to fall asleep between some of them: every
  // job sees each index once and returns only when all its pieces are done.
  // With three times as many threads as cores, workers are put off the
  // processor in the middle of a job and come back to find the next one.
  const int oversubscribed = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {8, oversubscribed}) {
    ThreadPool pool(threads);
    const int64_t sizes[] = {2, 17, 64, 1000};
    std::vector<int> hits(1000);
    for (int job = 0; job < 3000; ++job) {
      const int64_t n = sizes[job % 4];
      std::fill(hits.begin(), hits.end(), 0);
      pool.parallelFor(n, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) ++hits[static_cast<size_t>(i)];
      });
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)], 1) << threads << " threads, job " << job << " index " << i;
      if (job % 250 == 249) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

TEST(Pool, AStalledThreadsPiecesAreTakenByTheOthers) {
  // Each thread has pieces of its own; one that stalls in its first piece
  // (as one put off the processor does) must not hold the rest of them: the
  // stalled piece waits until every other piece is done, which happens only
  // if the other threads take the stalled thread's remaining pieces.
  for (int threads : {2, 4, 8}) {
    ThreadPool pool(threads);
    const int64_t n = 4 * threads;
    std::atomic<int64_t> others{0};
    std::atomic<bool> waitedInVain{false};
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    for (int64_t stalled : {int64_t{0}, n / 2, n - 1}) {
      others = 0;
      for (auto& h : hits) h = 0;
      pool.parallelFor(n, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          ++hits[static_cast<size_t>(i)];
          if (i != stalled) {
            ++others;
            continue;
          }
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (others.load() < n - 1)
            if (std::chrono::steady_clock::now() > giveUp) {
              waitedInVain = true;
              break;
            }
        }
      });
      EXPECT_FALSE(waitedInVain.load()) << threads << " threads: the pieces beside piece " << stalled << " were left to its thread";
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << threads << " threads, index " << i;
    }
  }
}

TEST(Pool, FlushDenormalsZeroesTinyResults) {
  bool flushed = false;
  std::thread([&] {
    flushDenormals();
    volatile float tiny = 1e-39f;  // a denormal
    volatile float product = tiny * 1.0f;
    flushed = product == 0.0f;
  }).join();
  EXPECT_TRUE(flushed);
}
