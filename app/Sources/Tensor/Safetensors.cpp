#include "Tensor/Safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "Tensor/ThreadPool.h"

namespace tensor {
namespace {

constexpr uint64_t kMaxHeader = 100ull << 20;  // 100 MB of JSON is far beyond any real checkpoint

// The live mappings, so that a view's pages can be handed back only where
// they are a file's (anonymous memory given back would read as zeros).
std::mutex mappingsMutex;
std::vector<std::pair<uintptr_t, size_t>> liveMappings;

struct Mapping {
  void* base = MAP_FAILED;
  size_t length = 0;
  void track() {
    std::lock_guard lock(mappingsMutex);
    liveMappings.emplace_back(reinterpret_cast<uintptr_t>(base), length);
  }
  ~Mapping() {
    if (base == MAP_FAILED || !length) return;
    {
      std::lock_guard lock(mappingsMutex);
      std::erase(liveMappings, std::make_pair(reinterpret_cast<uintptr_t>(base), length));
    }
    munmap(base, length);
  }
};

// Every dtype of the format, with its element size; those a Tensor holds name their DType.
struct FormatType {
  const char* name;
  uint64_t size;
  std::optional<DType> type;
};
const FormatType kFormatTypes[] = {
    {"F32", 4, DType::F32},  {"F16", 2, DType::F16},      {"BF16", 2, DType::BF16},    {"U32", 4, DType::U32},
    {"U8", 1, DType::U8},    {"I32", 4, DType::I32},      {"BOOL", 1, std::nullopt},   {"I8", 1, std::nullopt},
    {"I16", 2, std::nullopt}, {"U16", 2, std::nullopt},   {"I64", 8, std::nullopt},    {"U64", 8, std::nullopt},
    {"F64", 8, std::nullopt}, {"F8_E4M3", 1, std::nullopt}, {"F8_E5M2", 1, std::nullopt},
};

const FormatType* formatType(const std::string& s) {
  for (const auto& t : kFormatTypes)
    if (s == t.name) return &t;
  return nullptr;
}

struct Entry {
  std::string name;
  const FormatType* type;
  Shape shape;
  uint64_t begin, end;
};

TensorMap parse(const unsigned char* bytes, size_t size, std::shared_ptr<const void> owner, const std::string& label,
                OtherEntries* others) {
  auto fail = [&](const std::string& what) -> Error { return Error("Invalid safetensors file " + label + ": " + what); };
  if (size < 8) throw fail("file is shorter than its 8-byte header length");
  uint64_t headerLength = 0;
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[i];
  if (headerLength > kMaxHeader) throw fail("header length " + std::to_string(headerLength) + " is too large");
  if (headerLength > size - 8) throw fail("header length " + std::to_string(headerLength) + " runs past the end of the file");
  const unsigned char* data = bytes + 8 + headerLength;
  const uint64_t dataSize = size - 8 - headerLength;

  nlohmann::json header = nlohmann::json::parse(bytes + 8, bytes + 8 + headerLength, nullptr, false);
  if (header.is_discarded()) throw fail("header is not valid JSON");
  if (!header.is_object()) throw fail("header is not a JSON object");

  std::vector<Entry> entries;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    if (name == "__metadata__") continue;
    const auto& v = it.value();
    if (!v.is_object()) throw fail("entry " + name + " is not an object");
    Entry e{name, nullptr, {}, 0, 0};
    auto dt = v.find("dtype");
    if (dt == v.end() || !dt->is_string()) throw fail("entry " + name + " has no dtype");
    e.type = formatType(dt->get<std::string>());
    if (!e.type) throw fail("entry " + name + " has unsupported dtype " + dt->get<std::string>());
    if (!e.type->type && !others) throw fail("entry " + name + " has dtype " + e.type->name + ", which is not read here");
    auto sh = v.find("shape");
    if (sh == v.end() || !sh->is_array()) throw fail("entry " + name + " has no shape");
    if (sh->size() > 8) throw fail("entry " + name + " has too many dimensions");
    for (const auto& d : *sh) {
      if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<int64_t>() >= 0))
        throw fail("entry " + name + " has a dimension that is not a non-negative integer");
      uint64_t u = d.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) throw fail("entry " + name + " has a dimension that is too large");
      e.shape.push_back(static_cast<int64_t>(u));
    }
    auto off = v.find("data_offsets");
    if (off == v.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() || !(*off)[1].is_number_unsigned())
      throw fail("entry " + name + " has no valid data_offsets");
    e.begin = (*off)[0].get<uint64_t>();
    e.end = (*off)[1].get<uint64_t>();
    if (e.begin > e.end) throw fail("entry " + name + " has data_offsets that run backwards");
    if (e.end > dataSize) throw fail("entry " + name + " runs past the end of the file");
    int64_t count;
    try {
      count = elementCount(e.shape);
    } catch (const Error&) {
      throw fail("entry " + name + " has an element count that overflows");
    }
    const uint64_t esz = e.type->size;
    if (static_cast<uint64_t>(count) > UINT64_MAX / esz) throw fail("entry " + name + " has a byte size that overflows");
    if (static_cast<uint64_t>(count) * esz != e.end - e.begin)
      throw fail("entry " + name + " holds " + std::to_string(e.end - e.begin) + " bytes but its shape " + shapeText(e.shape) + " of " + e.type->name + " needs " + std::to_string(static_cast<uint64_t>(count) * esz));
    entries.push_back(std::move(e));
  }
  std::vector<const Entry*> order;
  for (auto& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin || (a->begin == b->begin && a->end < b->end); });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i]->begin < order[i - 1]->end) throw fail("entries " + order[i - 1]->name + " and " + order[i]->name + " overlap");

  TensorMap out;
  for (auto& e : entries) {
    if (!e.type->type) {
      (*others)[e.name] = e.type->name;
      continue;
    }
    const DType type = *e.type->type;
    const unsigned char* p = data + e.begin;
    if (reinterpret_cast<uintptr_t>(p) % dtypeSize(type) != 0) {
      Tensor t(e.shape, type);
      if (t.bytes()) std::memcpy(t.mutableRaw(), p, t.bytes());
      out.emplace(e.name, std::move(t));
    } else {
      out.emplace(e.name, Tensor::view(e.shape, type, p, owner));
    }
  }
  return out;
}

}  // namespace

namespace {
// The mapping's pages read in and mapped by all threads, a slice each: from a
// cold file cache the populating mapping read a checkpoint one request after
// another on one thread (an 850 MB one in over a second), and mapped it on
// that one alone when cached. Where the system cannot populate a range on
// request, each page's first read does it.
void populate(void* base, size_t length) {
  constexpr size_t kSlice = size_t{8} << 20;
  madvise(base, length, MADV_WILLNEED);
  const auto slices = static_cast<int64_t>((length + kSlice - 1) / kSlice);
  ThreadPool::shared().parallelFor(slices, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      auto* from = static_cast<char*>(base) + static_cast<size_t>(i) * kSlice;
      const size_t n = std::min(kSlice, length - static_cast<size_t>(i) * kSlice);
      if (madvise(from, n, MADV_POPULATE_READ) == 0 || errno != EINVAL) continue;
      volatile char sink = 0;
      for (size_t at = 0; at < n; at += 4096) sink = sink + from[at];
    }
  }, 1);
}
}  // namespace

TensorMap readSafetensors(const std::filesystem::path& file, OtherEntries* others) {
  const std::string label = file.string();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot open safetensors file " + label + ": " + std::strerror(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("Cannot read safetensors file " + label + ": not a regular file");
  }
  auto map = std::make_shared<Mapping>();
  map->length = static_cast<size_t>(st.st_size);
  if (map->length) {
    // Checkpoints are read whole anyway; populating at once is faster than faulting page by page.
    // A page's first read still costs its translation (1.7 us a page on a virtual machine here):
    // the engine's warm-up pays that on every thread of the pool, as its products read the weights.
    map->base = mmap(nullptr, map->length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map->base == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      throw Error("Cannot map safetensors file " + label + ": " + std::strerror(err));
    }
    populate(map->base, map->length);
    map->track();
  }
  ::close(fd);
  static const unsigned char none[1] = {0};
  const unsigned char* bytes = map->length ? static_cast<const unsigned char*>(map->base) : none;
  return parse(bytes, map->length, std::shared_ptr<const void>(map, bytes), label, others);
}

void releaseMappedPages(const Tensor& t) {
  if (!t.defined() || !t.bytes()) return;
  const auto from = reinterpret_cast<uintptr_t>(t.raw()), to = from + t.bytes();
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Only the pages the view covers whole: its neighbours' bytes share the others.
  const uintptr_t first = (from + page - 1) / page * page, last = to / page * page;
  if (first >= last) return;
  std::lock_guard lock(mappingsMutex);
  for (const auto& [base, length] : liveMappings)
    if (from >= base && to <= base + length) {
      // Unmapped pages of a file come back as soon as a neighbour faults (the
      // kernel maps whole folios around a fault), so they are also closed to
      // reads: a stray one faults at once instead of mapping them back.
      madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
      mprotect(reinterpret_cast<void*>(first), last - first, PROT_NONE);
      return;
    }
}

TensorMap parseSafetensors(std::shared_ptr<const std::string> bytes, const std::string& label, OtherEntries* others) {
  auto p = reinterpret_cast<const unsigned char*>(bytes->data());
  return parse(p, bytes->size(), std::shared_ptr<const void>(bytes, p), label, others);
}

namespace {

// The entries of both kinds in name order: header and data written in one walk.
struct Written {
  std::string dtype;
  Shape shape;
  const void* data;
  size_t bytes;
};

std::map<std::string, Written> written(const TensorMap& tensors, const std::map<std::string, RawEntry>& raw) {
  std::map<std::string, Written> all;
  for (const auto& [name, t] : tensors) all[name] = {dtypeName(t.dtype()), t.shape(), t.raw(), t.bytes()};
  for (const auto& [name, e] : raw) all[name] = {e.dtype, e.shape, e.bytes.data(), e.bytes.size()};
  return all;
}

std::string headerBytes(const std::map<std::string, Written>& entries, const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const auto& [name, e] : entries) {
    header[name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {offset, offset + e.bytes}}};
    offset += e.bytes;
  }
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string json = header.dump();
  while ((8 + json.size()) % 8) json += ' ';
  std::string out(8, '\0');
  uint64_t n = json.size();
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + json;
}

}  // namespace

std::string serializeSafetensors(const TensorMap& tensors, const std::map<std::string, std::string>& metadata,
                                 const std::map<std::string, RawEntry>& raw) {
  const auto entries = written(tensors, raw);
  std::string out = headerBytes(entries, metadata);
  for (const auto& [name, e] : entries) out.append(static_cast<const char*>(e.data), e.bytes);
  return out;
}

void writeSafetensors(const std::filesystem::path& file, const TensorMap& tensors, const std::map<std::string, std::string>& metadata,
                      const std::map<std::string, RawEntry>& raw) {
  const auto entries = written(tensors, raw);
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  const std::string header = headerBytes(entries, metadata);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  for (const auto& [name, e] : entries) f.write(static_cast<const char*>(e.data), static_cast<std::streamsize>(e.bytes));
  f.close();
  if (!f) throw Error("Cannot write safetensors file " + file.string());
}

}  // namespace tensor
