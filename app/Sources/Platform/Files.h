#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

// Creates the folder and its missing parents with mode 0700. True when the
// folder exists afterwards.
bool makeDirectories(const fs::path& dir);

// Writes the whole file through a temporary file in the same folder
// ("murmelo-…"), then renames it into place, so readers never see half a
// file. Mode 0600. Returns an error text, empty on success.
std::string writeAtomically(const fs::path& file, std::string_view bytes);

// Creates the file exclusively (never through a link, never over another
// file, mode 0600) and writes all of it; a failed write leaves no file.
// 0 when written, EEXIST when the name is taken, another errno otherwise.
int writeExclusive(const fs::path& file, std::string_view bytes);

// Removes what writeAtomically leaves behind when the process is killed
// mid-write: files in `dir` named exactly "murmelo-<name>-XXXXXX" (six
// letters or digits) for one of `names`, last changed before `before`
// (seconds since 1970), so that another process's write in flight is left
// alone. The number removed.
size_t removeLeftovers(const fs::path& dir, const std::vector<std::string>& names, double before);

// Every opening below is of regular files only, and never waits: a FIFO, a
// device or a folder in the file's place is refused at once.

// Writes the file in place (create or truncate), mode 0600. Error text or empty.
std::string writeDirectly(const fs::path& file, std::string_view bytes);

// Appends one line with a single write on an O_APPEND descriptor, creating the
// file (0600) when missing. Error text or empty.
std::string appendLine(const fs::path& file, std::string_view line);

// The whole file, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> readFile(const fs::path& file, size_t limit = 64u << 20);

// A folder only this user can enter, under $TMPDIR (else /tmp): "murmelo-<uid>".
// Empty when it cannot be made safely (owned by someone else, a link, open to others).
fs::path privateTempDir();

// XDG base folders with their fallbacks; a relative or empty value is ignored.
fs::path homeDir();
fs::path configHome();
fs::path dataHome();
fs::path cacheHome();

// The running program's own file, as the kernel names it; empty when it
// cannot be read.
fs::path programPath();

// The folder of the running program's bundle resources ("<bundle>/share/voxaro"),
// found from the executable's own path; empty when the program does not run
// from a bundle.
fs::path bundleShare();

std::string errnoText(int error);

// Whether something other than a regular file (a FIFO, a folder, a device)
// stands at the path; a link is judged by what it points to.
bool isNotAFile(const fs::path& path);

// Renames what stands at the path to a dated name beside it,
// "<name>.<tag>-YYYY-MM-DDTHH-MM-SSZ" (UTC; "-2", "-3"… when taken), so that
// a new one can be made while nothing of the old is deleted. The new path,
// or nothing (with the reason in `why`) when it cannot be moved.
std::optional<fs::path> moveAside(const fs::path& path, const std::string& tag, std::string* why = nullptr);

}  // namespace platform
