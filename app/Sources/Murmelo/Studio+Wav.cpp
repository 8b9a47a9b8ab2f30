// The take as WAV, and takes kept on disk when the Studio could not be reached.

#include <errno.h>

#include <cmath>
#include <cstdint>

#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Studio.h"

namespace murmelo {

namespace {

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

}  // namespace

std::string Studio::wav(const std::vector<float>& samples) {
  const uint64_t n = samples.size();
  // The size fields are 32 bits wide; a take too long for them (over 37
  // hours) says so with the largest value, as streaming writers do.
  const auto field = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  std::string out;
  out.reserve(44 + 2 * n);
  out += "RIFF";
  put32(out, field(36 + 2 * n));
  out += "WAVE";
  out += "fmt ";
  put32(out, 16);
  put16(out, 1);      // PCM
  put16(out, 1);      // mono
  put32(out, 16000);  // samples per second
  put32(out, 32000);  // bytes per second
  put16(out, 2);      // block alignment
  put16(out, 16);     // bits per sample
  out += "data";
  put32(out, field(2 * n));
  for (float x : samples) {
    const double v = x < 1.0f ? std::max(static_cast<double>(x), -1.0) * 32767.0 : 32767.0;  // NaN fails "< 1"
    put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::trunc(v))));
  }
  return out;
}

std::optional<std::filesystem::path> Studio::keep(const std::vector<float>& samples,
                                                  const std::filesystem::path& folder, Date now, std::string* why) {
  const auto refuse = [&](const std::string& reason) -> std::optional<std::filesystem::path> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (folder.empty()) return refuse("there is no data folder");
  if (!platform::makeDirectories(folder))
    return refuse("the folder " + folder.string() + " can't be made (" + platform::errnoText(errno) + ")");
  std::string stem = platform::format::iso8601(now);
  for (char& c : stem)
    if (c == ':') c = '-';
  const std::string bytes = wav(samples);
  // Two takes kept within one second must both survive: the later one gets a suffix.
  for (int n = 1; n < 1000; ++n) {
    std::string name = stem;
    if (n > 1) {
      name += '-';
      name += std::to_string(n);
    }
    name += ".wav";
    const std::filesystem::path file = folder / name;
    const int error = platform::writeExclusive(file, bytes);
    if (error == 0) return file;
    if (error != EEXIST) return refuse("can't write " + file.string() + ": " + platform::errnoText(error));
  }
  return refuse("every name for this second in " + folder.string() + " is taken");
}

void Studio::forget(const std::filesystem::path& kept) {
  std::error_code ec;
  std::filesystem::remove(kept, ec);
}

size_t Studio::unsent(const std::filesystem::path& folder) {
  size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().extension() == ".wav" && it->is_regular_file(kind)) ++count;
  }
  return count;
}

size_t Studio::unsent() { return unsent(Paths::unsent()); }

std::optional<std::filesystem::path> Studio::keep(const std::vector<float>& samples, std::string* why) {
  return keep(samples, Paths::unsent(), platform::clock().wall(), why);
}

}  // namespace murmelo
