/*
 * Declares a temporary folder tied to an object's lifetime and two helpers that read and write
 * whole text files.
 */
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder removed again when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  // Not copyable, since the first copy destroyed would remove the folder under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readText(const std::filesystem::path& file);
void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace testing_support
