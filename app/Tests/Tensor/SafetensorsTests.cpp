/*
 * Exercises the safetensors reader and writer through round trips, hand-built malformed inputs and
 * the release of mapped memory. Malformed cases are assembled in memory by withHeader and go
 * through parseBytes, while the round trips write a real file into a temporary folder and read it
 * back. Entries whose dtype has no Tensor form take a second route: they are written as raw
 * entries and come back as name and dtype in an OtherEntries map. The last test compares the
 * process's resident page count before and after a release, so it depends on Linux's /proc.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Support/TempDir.h"
#include "Tensor/Safetensors.h"

using namespace tensor;

namespace {

// Lays out the container by hand: an 8-byte length, the JSON, then the data. A lengthOverride of 0
// or more replaces the true length, so the header can lie: withHeader("{}", "", 1000) claims 1000
// bytes where 2 follow. Only negative values mean "use the real size".
std::string withHeader(const std::string& json, const std::string& data, int64_t lengthOverride = -1) {
  uint64_t n = lengthOverride >= 0 ? static_cast<uint64_t>(lengthOverride) : json.size();
  std::string out(8, '\0');
  // The length is stored lowest byte first, whatever the host's byte order: 1000 (0x3e8) becomes
  // e8 03 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + json + data;
}

// The fixed name is what the rejection test looks for in each error message. With others left
// null, an F64 entry is an error; with a map passed in, it is reported there instead.
TensorMap parseBytes(const std::string& bytes, OtherEntries* others = nullptr) {
  return parseSafetensors(std::make_shared<const std::string>(bytes), "test.safetensors", others);
}

}  // namespace

TEST(Safetensors, WritesAndReadsBackEveryType) {
  testing_support::TempDir dir;
  TensorMap in;
  in["a.weight"] = Tensor::fromFloats({2, 2}, {1, 2, 3, 4});
  Tensor h({3}, DType::F16);
  // 0x3c00 is 1.0 in half precision. It is set as raw bits because the round trip compares bytes,
  // not converted values.
  h.data<uint16_t>()[1] = 0x3c00;
  in["b.half"] = h;
  Tensor u({1, 2}, DType::U32);
  u.data<uint32_t>()[1] = 0xdeadbeef;
  in["c.packed"] = u;
  Tensor b({5}, DType::U8);
  b.data<uint8_t>()[4] = 200;
  in["d.bytes"] = b;
  in["e.ids"] = Tensor({2}, DType::I32);
  // Zero elements means an entry with no data bytes, whose shape and dtype must still survive.
  in["f.bf"] = Tensor({0}, DType::BF16);
  writeSafetensors(dir / "m.safetensors", in, {{"format", "mlx"}});
  TensorMap out = readSafetensors(dir / "m.safetensors");
  // Equal sizes also show that the metadata passed to the writer does not come back as a tensor.
  ASSERT_EQ(out.size(), in.size());
  for (const auto& [name, t] : in) {
    const Tensor& r = out.at(name);
    EXPECT_EQ(r.shape(), t.shape()) << name;
    EXPECT_EQ(r.dtype(), t.dtype()) << name;
    // An empty tensor has no storage to compare (and memcmp takes no null pointers).
    if (t.bytes()) {
      EXPECT_EQ(0, std::memcmp(r.raw(), t.raw(), t.bytes())) << name;
    }
  }
  EXPECT_TRUE(out.at("a.weight").borrowed());  // a view into the mapping, no copy
  EXPECT_EQ(out.at("c.packed").data<uint32_t>()[1], 0xdeadbeefu);
}

TEST(Safetensors, RejectsBadFilesWithTheFileAndTheFault) {
  const std::string data16(16, '\0');
  auto entry = [](const std::string& dtype, const std::string& shape, const std::string& offsets) {
    return "\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets;
  };
  (void)entry;
  // The name only labels a failure; fault is a substring that the error message must contain, so
  // rewording a message in the parser can break a row here.
  struct Case { const char* name; std::string bytes; const char* fault; };
  // Most rows carry 16 data bytes so that the intended check fires and not the end-of-file one.
  // Shape [3] of F32 needs 3 * 4 = 12 bytes but its offsets span 16. The two overflow rows differ:
  // 4294967296 squared is 2^64, too large as an element count, while 4611686018427387904 (2^62)
  // fits as a count and overflows only when multiplied by 4 bytes.
  const Case cases[] = {
      {"shorter than the length", std::string("\x05\x00\x00", 3), "shorter than its 8-byte header length"},
      {"lying header length", withHeader("{}", "", 1000), "runs past the end of the file"},
      {"huge header length", withHeader("{}", "", 1ll << 40), "is too large"},
      {"not JSON", withHeader("{nope", ""), "not valid JSON"},
      {"not an object", withHeader("[1,2]", ""), "not a JSON object"},
      {"truncated data", withHeader(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", std::string(8, '\0')), "runs past the end"},
      {"size that lies about the shape", withHeader(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", data16), "needs 12"},
      {"overlapping entries", withHeader(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", data16), "overlap"},
      {"offsets backwards", withHeader(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,4]}})", data16), "backwards"},
      {"unknown dtype", withHeader(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,16]}})", data16), "unsupported dtype Q4"},
      {"a dtype asked for by no one", withHeader(R"({"a":{"dtype":"F64","shape":[2],"data_offsets":[0,16]}})", data16), "dtype F64, which is not read here"},
      {"negative dimension", withHeader(R"({"a":{"dtype":"U8","shape":[-4],"data_offsets":[0,4]}})", data16), "not a non-negative integer"},
      {"overflowing count", withHeader(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})", data16), "overflows"},
      {"overflowing bytes", withHeader(R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,16]}})", data16), "overflows"},
      {"missing offsets", withHeader(R"({"a":{"dtype":"F32","shape":[1]}})", data16), "no valid data_offsets"},
      {"entry not an object", withHeader(R"({"a":3})", data16), "not an object"},
  };
  for (const auto& c : cases) {
    try {
      parseBytes(c.bytes);
      // A non-fatal failure, so the remaining rows still run. An exception of a type other than
      // Error is not caught here and fails the test.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("test.safetensors"), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.fault), std::string::npos) << c.name << ": " << what;
    }
  }
}

// The header is padded with trailing spaces, which JSON permits. Here 54 characters grow to 57, so
// the data starts at offset 65, one past a multiple of 4.
TEST(Safetensors, MissingFileAndMisalignedData) {
  testing_support::TempDir dir;
  EXPECT_THROW(readSafetensors(dir / "none.safetensors"), Error);
  // A header whose length leaves the data at an odd address: the tensor is copied, not viewed.
  std::string json = R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  while ((8 + json.size()) % 4 != 1) json += ' ';
  float one = 1.0f;
  std::string bytes = withHeader(json, std::string(reinterpret_cast<const char*>(&one), 4));
  auto shared = std::make_shared<const std::string>(bytes);
  // The string's own buffer is aligned, so data at offset 8 + len is misaligned by one.
  TensorMap t = parseSafetensors(shared, "odd");
  EXPECT_EQ(t.at("a").toF32().f32()[0], 1.0f);
}

TEST(Safetensors, EveryDtypeOfTheFormatHasItsHeaderRead) {
  testing_support::TempDir dir;
  // What training frameworks write besides the weights: 64-bit counters, masks, doubles.
  std::map<std::string, RawEntry> raw = {
      {"bn.num_batches_tracked", {"I64", {}, std::string(8, '\x01')}},
      {"mask", {"BOOL", {3}, std::string(3, '\x01')}},
      {"scale64", {"F64", {2}, std::string(16, '\0')}},
      {"small", {"I8", {2}, std::string(2, '\0')}},
      {"short", {"I16", {1}, std::string(2, '\0')}},
      {"ushort", {"U16", {2, 1}, std::string(4, '\0')}},
      {"ulong", {"U64", {1}, std::string(8, '\0')}},
      {"e4m3", {"F8_E4M3", {4}, std::string(4, '\0')}},
      {"e5m2", {"F8_E5M2", {1}, std::string(1, '\0')}},
  };
  // One ordinary tensor sits among the raw entries, to show that they neither hide it nor end up
  // in the TensorMap beside it.
  TensorMap in;
  in["w"] = Tensor::fromFloats({2}, {1, 2});
  writeSafetensors(dir / "m.safetensors", in, {}, raw);
  OtherEntries others;
  TensorMap out = readSafetensors(dir / "m.safetensors", &others);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("w").toF32().f32()[1], 2.0f);
  ASSERT_EQ(others.size(), raw.size());
  for (const auto& [name, e] : raw) EXPECT_EQ(others.at(name), e.dtype) << name;

  // Their bounds are checked as every other entry's.
  const auto bad = [](const std::string& json, const std::string& data, const std::string& fault) {
    // Passing a map gets these entries past the dtype refusal, so what is tested is the check of
    // their shapes and offsets.
    OtherEntries o;
    try {
      parseBytes(withHeader(json, data), &o);
      ADD_FAILURE() << json << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(fault), std::string::npos) << e.what();
    }
  };
  // Two I64 elements need 2 * 8 = 16 bytes, but the offsets cover 8. In the next call the offsets
  // fit the shape and the data itself is only 4 bytes long.
  bad(R"({"c":{"dtype":"I64","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0'), "needs 16");
  bad(R"({"c":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", std::string(4, '\0'), "runs past the end");
  // Bytes 2 and 3 are claimed by both entries, one with a Tensor dtype and one without, so the
  // overlap check has to span both kinds.
  bad(R"({"c":{"dtype":"BOOL","shape":[4],"data_offsets":[0,4]},"w":{"dtype":"U8","shape":[4],"data_offsets":[2,6]}})",
      std::string(8, '\0'), "overlap");
  bad(R"({"c":{"dtype":"F64","shape":[-1],"data_offsets":[0,8]}})", std::string(8, '\0'), "not a non-negative integer");
}

namespace {

// This process's resident pages, from /proc/self/statm.
long residentPages() {
  std::ifstream statm("/proc/self/statm");
  // The first two fields of statm are total and resident size, counted in pages. If the file
  // cannot be read both stay 0, and the comparisons below fail instead of passing by accident.
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

}  // namespace

TEST(Safetensors, ReleasedPagesOfAFileAreGivenBackAndClosed) {
  // A view's pages go back to the system and stay back while its neighbours
  // in the file are read; reading the view itself faults. A tensor of the
  // program's own memory keeps its values.
  testing_support::TempDir dir;
  constexpr int64_t n = 4 << 20;  // 16 MB of floats
  Tensor big({n}), before({1000}), after({1000});
  // The remainders stay below 9973, which a float holds exactly, so the later equality checks need
  // no tolerance.
  for (int64_t i = 0; i < n; ++i) big.f32()[i] = static_cast<float>(i % 9973);
  for (int64_t i = 0; i < 1000; ++i) before.f32()[i] = static_cast<float>(i), after.f32()[i] = static_cast<float>(-i);
  writeSafetensors(dir / "big.safetensors", {{"a", before}, {"w", big}, {"z", after}});
  const TensorMap read = readSafetensors(dir / "big.safetensors");
  const Tensor& w = read.at("w");
  ASSERT_TRUE(w.borrowed());
  // The baseline has to be taken after the read and before the release, with w's pages resident,
  // or there would be no drop to measure.
  const long resident = residentPages();
  releaseMappedPages(w);
  const long pages = static_cast<long>(w.bytes() / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  // With 4096-byte pages w spans 4096 of them, so the count must fall by more than 2048. Asking
  // for half leaves room for unrelated allocations and for partial pages at either end of the
  // view.
  EXPECT_LT(residentPages(), resident - pages / 2);
  for (int64_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(read.at("a").f32()[i], static_cast<float>(i)) << i;
    ASSERT_EQ(read.at("z").f32()[i], static_cast<float>(-i)) << i;
  }
  // Measured again because reading the neighbours must not bring w's pages back.
  EXPECT_LT(residentPages(), resident - pages / 2);
  // The read below goes through a volatile so that the compiler cannot drop it, and it aims at the
  // middle of w, far from any page shared with a neighbour.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this test again and never reaches the folder's
  // clean-up: it removes its own copy before the fault (the mapping outlives the file).
  EXPECT_DEATH(
      {
        std::filesystem::remove_all(dir.path());
        volatile float v = w.f32()[n / 2];
        (void)v;
      },
      "");
  // This tensor was never mapped from the file, so the same call must leave its values intact. A
  // stride of 4099 floats samples about a thousand places across the 16 MB.
  releaseMappedPages(big);
  for (int64_t i = 0; i < n; i += 4099) ASSERT_EQ(big.f32()[i], static_cast<float>(i % 9973)) << i;
  // A default-constructed tensor must be accepted too; the check is simply that the call returns.
  releaseMappedPages(Tensor());
}
