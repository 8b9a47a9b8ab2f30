/*
 * Makes, signs, checks, unpacks and installs application bundles, with an Ed25519-signed text
 * manifest as the one record of what a bundle may hold. On the making side, bundleManifest writes
 * the manifest text and signManifest signs it. On the receiving side, unpackBundle checks the
 * signature and limits before it writes, and installBundle goes through acceptBuild and
 * verifyBundle, which compare the files on disk with the manifest. The manifest's line format is
 * shared by bundleManifest and readManifest, so the two must change together. Making functions
 * throw on failure, while checking and installing functions mostly return a reason, with an empty
 * optional meaning success.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Updater.h"

// POSIX leaves this declaration to the program; relaunch hands it on so the new process inherits
// this one's environment.
extern char** environ;

namespace murmelo {

namespace {

// 16 MiB, applied both to a manifest on disk and to one read from an archive, so that an
// unverified manifest has bounded size in memory.
constexpr size_t kManifestLimit = 16u << 20;
// A 64-byte signature takes 88 base64 characters, so this leaves ample room for line breaks around
// it.
constexpr size_t kSignatureLimit = 4096;

// EVP_EncodeBlock also writes a terminating zero that it does not count, hence the extra byte. For
// 64 bytes the buffer is 4 * 22 + 1 = 89 characters and the result is cut to 88.
std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Line breaks and spaces are dropped first, so a key or signature file that ends in a newline
// still reads. Empty text, or a length that is not a multiple of four, gives nothing.
std::optional<std::string> unbase64(const std::string& text) {
  std::string in;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') in += c;
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each '=' at the
  // end. An 88-character signature decodes to 66 bytes, and its two '=' bring that to 64.
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Lower case matters: verifyBundle compares digests as strings, and readSha256 brings the
// manifest's digests to lower case too.
std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// SHA-256 of a file in hex, or nothing when it cannot be read.
std::optional<std::string> fileDigest(const fs::path& file) {
  // O_NOFOLLOW makes the open fail if the file has been replaced by a link, so a link's target is
  // not hashed in its place.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buffer(1 << 16, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt a read before any data arrives; that is no error, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is finished even after a failed read, so the context is freed on one path; the
  // check on `ok` below then discards the value.
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return hex(md, len);
}

// These two cannot be listed: the manifest would have to hold its own digest, and the signature is
// made after it. Only the top-level names count, so "share/manifest" is an ordinary file.
bool isManifestFile(const std::string& rel) { return rel == "manifest" || rel == "manifest.sig"; }

// What the manifest states about one file: the digest in lower-case hex, the size in bytes, and
// the permission word without the file type bits.
struct Entry {
  std::string digest;
  unsigned long long size = 0;
  unsigned mode = 0;
};

// What a bundle holds, by relative path: its plain files and its folders.
struct Contents {
  // Keys use forward slashes and are relative to the bundle. Being sorted, they give
  // bundleManifest the same line order for the same tree, whatever order the disk lists it in.
  std::map<std::string, fs::path> files;
  std::map<std::string, fs::path> folders;
};

// Walks the bundle. Links and special files are refused, named by their own
// path (a link is never followed, so its target never shows up here).
std::variant<Contents, std::string> contentsOf(const fs::path& bundle) {
  Contents out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The status is that of the entry itself, so a link falls through to the refusal below instead
    // of passing as the file or folder it points to.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const std::string rel = it->path().lexically_relative(bundle).generic_string();
    // The manifest has one line per entry, so a name with a line break would read back as two
    // entries.
    if (rel.find('\n') != std::string::npos) return std::string("a file name holds a line break");
    if (fs::is_directory(status))
      out.folders[rel] = it->path();
    else if (fs::is_regular_file(status))
      out.files[rel] = it->path();
    else
      return "\"" + rel + "\" is not a plain file";
  }
  // An error also ends the loop, so without this test a partly walked bundle would be returned as
  // if it were complete.
  if (ec) return "can't read " + bundle.string() + ": " + ec.message();
  return out;
}

// Accepts only paths that stay below the folder they are joined to. "bin/voxaro" passes; "/bin",
// "a//b", "./a" and "a/../b" do not.
bool safeRelative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::stringstream parts(rel);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  // std::getline yields no empty last part for "a/", so a trailing slash needs its own test.
  return rel.back() != '/';
}

// These bits are refused when a manifest is made or read, and masked off when an archive is
// unpacked. The sticky bit is not among them.
constexpr unsigned kSetIds = S_ISUID | S_ISGID;

// The mask removes the file type bits of st_mode, and the zero padding gives the four digits that
// readMode insists on: a folder's 040755 becomes "0755".
std::string modeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Four octal digits, the whole permission word.
std::optional<unsigned> readMode(const std::string& text) {
  // The exact length keeps one spelling per mode. "0755" gives 7 * 64 + 5 * 8 + 5 = 493, which is
  // octal 755.
  if (text.size() != 4) return std::nullopt;
  unsigned mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  return mode;
}

std::optional<unsigned long long> readSize(const std::string& text) {
  // Fifteen digits stay below 10^15, so the loop cannot overflow, and unpackBundle relies on the
  // same bound when it adds sizes up.
  if (text.empty() || text.size() > 15) return std::nullopt;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
  }
  return n;
}

// A parsed manifest. readManifest refuses repeated paths, so no path is in both maps.
struct Listed {
  std::map<std::string, Entry> files;
  std::map<std::string, unsigned> folders;
};

// The manifest's lines: "<sha256> <size> <mode> <path>" for a file and
// "folder <mode> <path>" for a folder. Never throws: a line that does not
// read is the refusal.
std::variant<Listed, std::string> readManifest(const std::string& manifest) {
  Listed out;
  std::stringstream lines(manifest);
  std::string line;
  while (std::getline(lines, line)) {
    // Takes the text from `at` to the next space and moves `at` past that space. An empty field,
    // as two spaces in a row would give, fails, and so does a line that ends before the space.
    const auto field = [&line](size_t& at) -> std::optional<std::string> {
      const size_t space = line.find(' ', at);
      if (space == std::string::npos || space == at) return std::nullopt;
      std::string f = line.substr(at, space - at);
      at = space + 1;
      return f;
    };
    size_t at = 0;
    const auto first = field(at);
    if (!first) return std::string("the manifest does not read");
    // The word cannot be mistaken for a digest, since readSha256 requires 64 hex digits. Folder
    // lines carry no digest or size, so they go straight to the mode.
    const bool folder = *first == "folder";
    Entry e;
    if (!folder) {
      const auto digest = readSha256(*first);
      const auto sizeText = field(at);
      const auto size = sizeText ? readSize(*sizeText) : std::nullopt;
      if (!digest || !size) return std::string("the manifest does not read");
      e.digest = *digest;
      e.size = *size;
    }
    const auto modeField = field(at);
    const auto mode = modeField ? readMode(*modeField) : std::nullopt;
    if (!mode) return std::string("the manifest does not read");
    e.mode = *mode;
    // The path is the whole rest of the line rather than a field, so names with spaces work.
    const std::string rel = line.substr(at);
    // Even a signed manifest may name only paths inside the bundle, each once. A repeated path
    // would leave it open which mode or digest holds, or whether the path is a file or a folder.
    if (!safeRelative(rel) || isManifestFile(rel) || out.files.count(rel) || out.folders.count(rel))
      return "the manifest names a file it must not: " + rel;
    if (e.mode & kSetIds) return "the manifest gives a set-user or set-group bit to " + rel;
    if (folder)
      out.folders[rel] = e.mode;
    else
      out.files[rel] = e;
  }
  return out;
}

}  // namespace

// Throws on anything it cannot vouch for, including what contentsOf refuses. Folders come first,
// then files as "<sha256> <size> <mode> <path>". A manifest and signature already in the bundle
// are skipped, so a bundle can be signed again.
std::string bundleManifest(const fs::path& bundle) {
  auto walked = contentsOf(bundle);
  if (auto* why = std::get_if<std::string>(&walked)) throw std::runtime_error(*why);
  const auto& contents = std::get<Contents>(walked);
  const auto modeOf = [](const fs::path& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("can't read \"" + rel + "\"");
    // Refused here already, because readManifest would turn down the finished manifest for the
    // same bit.
    if (st.st_mode & kSetIds) throw std::runtime_error("\"" + rel + "\" has a set-user or set-group bit");
    return st;
  };
  std::string out;
  for (const auto& [rel, path] : contents.folders) out += "folder " + modeText(modeOf(path, rel).st_mode) + " " + rel + "\n";
  for (const auto& [rel, path] : contents.files) {
    if (isManifestFile(rel)) continue;
    const struct stat st = modeOf(path, rel);
    auto digest = fileDigest(path);
    if (!digest) throw std::runtime_error("can't read \"" + rel + "\"");
    out += *digest + " " + std::to_string(static_cast<unsigned long long>(st.st_size)) + " " + modeText(st.st_mode) +
           " " + rel + "\n";
  }
  return out;
}

// Signs the manifest's exact bytes and returns the signature in base64. Changing even a line
// ending afterwards makes verifySignature fail.
std::string signManifest(const std::string& manifest, const std::string& privateKeyPem) {
  BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("the signing key does not read");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 takes the whole message in one call and does its own hashing, so no digest is named.
  // Its signatures are exactly 64 bytes, the size of `sig`.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return base64(sig, len);
}

// Returns the private key as PEM text, the form that signManifest and publicKeyOf take. No cipher
// or passphrase is set, so the text by itself is the whole secret.
std::string makeSigningKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) throw std::runtime_error("can't make a key");
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  EVP_PKEY_free(key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data gives a pointer into the BIO's own memory, so the text must be copied before
  // BIO_free.
  std::string pem = written && n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(bio);
  if (pem.empty()) throw std::runtime_error("can't write the key");
  return pem;
}

// Derives the public half in the form verifySignature expects: the raw 32 bytes as 44 base64
// characters, not PEM.
std::string publicKeyOf(const std::string& privateKeyPem) {
  BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char raw[32];
  size_t len = sizeof raw;
  // A key that did not parse is null and stops the chain here; EVP_PKEY_free accepts null, so the
  // clean-up below needs no branch.
  const bool ok = key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(key, raw, &len) == 1 &&
                  len == sizeof raw;
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("the signing key does not read as an Ed25519 key");
  return base64(raw, len);
}

// Malformed input counts as a failed check and answers false, not as an error. The decoded lengths
// must be exactly 32 and 64 bytes before OpenSSL sees them.
bool verifySignature(const std::string& message, const std::string& signatureBase64, const std::string& publicKeyBase64) {
  auto raw = unbase64(publicKeyBase64);
  auto sig = unbase64(signatureBase64);
  if (!raw || raw->size() != 32 || !sig || sig->size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Returns nothing when the bundle matches its manifest, else the first mismatch. The signature is
// checked before the manifest is parsed, so unsigned text never reaches readManifest from here.
std::optional<std::string> verifyBundle(const fs::path& bundle, const std::string& publicKeyBase64) {
  std::error_code ec;
  // symlink_status makes a link to a folder fail here; the bundle must be a real folder.
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return "there is no bundle folder at " + bundle.string();
  auto manifest = platform::readFile(bundle / "manifest", kManifestLimit);
  auto signature = platform::readFile(bundle / "manifest.sig", kSignatureLimit);
  if (!manifest || !signature) return std::string("the bundle is not signed");
  if (!verifySignature(*manifest, *signature, publicKeyBase64)) return std::string("the signature does not match");
  auto read = readManifest(*manifest);
  if (auto* why = std::get_if<std::string>(&read)) return *why;
  const auto& listed = std::get<Listed>(read);
  auto walked = contentsOf(bundle);
  if (auto* why = std::get_if<std::string>(&walked)) return *why;
  const auto& present = std::get<Contents>(walked);

  // Folders and files are each compared in both directions: something extra on disk is refused
  // just as something missing is.
  for (const auto& [rel, path] : present.folders) {
    auto it = listed.folders.find(rel);
    if (it == listed.folders.end()) return "a folder is not in the manifest: " + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != it->second)
      return "a folder's permissions have changed: " + rel;
  }
  for (const auto& [rel, mode] : listed.folders)
    if (!present.folders.count(rel)) return "a folder is missing: " + rel;
  // The manifest and its signature are on disk but can't be listed, so they are the one exception
  // to the rule that each present file is named.
  for (const auto& [rel, path] : present.files)
    if (!isManifestFile(rel) && !listed.files.count(rel)) return "a file is not in the manifest: " + rel;
  for (const auto& [rel, e] : listed.files) {
    auto it = present.files.find(rel);
    if (it == present.files.end()) return "a file is missing: " + rel;
    struct stat st {};
    // The cheap size test comes first, so a file of the wrong length is refused without being
    // hashed.
    if (::lstat(it->second.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_size) != e.size)
      return "a file has changed: " + rel;
    if ((st.st_mode & 07777) != e.mode) return "a file's permissions have changed: " + rel;
    auto digest = fileDigest(it->second);
    if (!digest || *digest != e.digest) return "a file has changed: " + rel;
  }
  return std::nullopt;
}

namespace {

// What an update archive may unpack to beyond its signed files' bytes: room
// for the manifest, its signature and nothing much else.
constexpr unsigned long long kUnpackMargin = 1u << 20;
// Spare entries beyond those counted, for example folders an archive lists twice. With 10 files
// and 3 folders the limit is 1 + 10 + 3 + 2 + 16 = 32, and the 33rd entry is refused.
constexpr size_t kEntryMargin = 16;

const char* const kTooMuch = "the update unpacks to more than its signed manifest allows";

// One reading of an archive held in memory; tar only, through the
// compressions libarchive decodes itself (never an outside program).
class ArchiveReader {
 public:
  // libarchive reads straight from `bytes` without copying, so the string must outlive the reader.
  // A failure here is not thrown; `open_` stays false and next() reports it.
  explicit ArchiveReader(const std::string& bytes) : a_(archive_read_new()) {
    if (!a_) return;
    archive_read_support_format_tar(a_);
    archive_read_support_filter_gzip(a_);
    archive_read_support_filter_bzip2(a_);
    archive_read_support_filter_xz(a_);
    archive_read_support_filter_zstd(a_);
    open_ = archive_read_open_memory(a_, bytes.data(), bytes.size()) == ARCHIVE_OK;
  }
  ~ArchiveReader() {
    if (a_) archive_read_free(a_);
  }
  // The reader owns the libarchive handle, and a copy would free it a second time.
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry; nothing at the end, and `error` set when the archive does not read.
  archive_entry* next(std::string& error) {
    if (!open_) {
      error = "the update does not unpack: " + why();
      return nullptr;
    }
    // The entry belongs to the reader and holds only until the next call. Both the end and a
    // failure return null, so callers must look at `error` before taking null as the end.
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return nullptr;
    // libarchive's codes fall as they get worse, so an entry that came with a mere warning is
    // still used and only a more serious result is refused.
    if (rc < ARCHIVE_WARN) {
      error = "the update does not unpack: " + why();
      return nullptr;
    }
    return e;
  }
  // Up to n bytes of the entry's data; 0 at its end, -1 when it does not read.
  ssize_t read(char* into, size_t n) { return archive_read_data(a_, into, n); }
  std::string why() const {
    // libarchive may have no message to give, and building a string from null is undefined, hence
    // the fallback text.
    const char* text = a_ ? archive_error_string(a_) : nullptr;
    return text ? text : "not an archive it can read";
  }

 private:
  archive* a_ = nullptr;
  bool open_ = false;
};

// The entry's path without a leading "./" or trailing slashes; nothing when
// it has no name that reads.
std::optional<std::string> entryName(archive_entry* e) {
  // Archivers write the same path in different ways: "./Voxaro.app/bin/" and "Voxaro.app/bin" both
  // come out as the latter, so the prefix tests in unpackBundle see one form.
  const char* raw = archive_entry_pathname(e);
  if (!raw) return std::nullopt;
  std::string name = raw;
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// An entry's data, when it holds no more than `limit` bytes.
std::optional<std::string> readEntry(ArchiveReader& reader, size_t limit) {
  std::string out;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = reader.read(buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Tested before appending, so `out` never holds more than `limit` bytes, whatever size the
    // entry declares. A result of exactly `limit` bytes is accepted.
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// write may take only part of the data, so the loop goes on from where it stopped. A result of
// zero counts as failure, since retrying it could loop for ever; errno is left for the caller's
// message.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Reads the archive twice, because the manifest may come after the files it limits. `folder` must
// already exist, and a refusal during the second reading leaves in it what was unpacked so far.
// File digests are not compared here; that is verifyBundle's work.
std::optional<std::string> unpackBundle(const std::string& archive, const fs::path& folder,
                                        const std::string& publicKeyBase64) {
  const std::string bundleName = "Voxaro.app";
  const std::string prefix = bundleName + "/";
  // First reading: the signed manifest, before anything is written.
  std::optional<std::string> manifest, signature;
  {
    ArchiveReader reader(archive);
    std::string error;
    // Stops as soon as both are found, so an archive that has them at the front is not
    // decompressed in full for this pass.
    while (!manifest || !signature) {
      archive_entry* e = reader.next(error);
      if (!error.empty()) return error;
      if (!e) break;
      const auto name = entryName(e);
      if (!name || archive_entry_filetype(e) != AE_IFREG) continue;
      // The first manifest found is the one used. A second one would fail in the later pass, where
      // each file must be new.
      if (*name == prefix + "manifest" && !manifest) {
        manifest = readEntry(reader, kManifestLimit);
        if (!manifest) return std::string("the update's manifest does not read");
      } else if (*name == prefix + "manifest.sig" && !signature) {
        signature = readEntry(reader, kSignatureLimit);
        if (!signature) return std::string("the update's signature does not read");
      }
    }
  }
  if (!manifest || !signature) return std::string("the update holds no signed bundle");
  if (!verifySignature(*manifest, *signature, publicKeyBase64)) return std::string("the update is not validly signed");
  auto read = readManifest(*manifest);
  if (auto* why = std::get_if<std::string>(&read)) return *why;
  const auto& listed = std::get<Listed>(read);
  // With a 2,000-byte manifest, an 88-byte signature and 5,000,000 bytes of files the limit is
  // 2,000 + 88 + 1,048,576 + 5,000,000 = 6,050,664.
  unsigned long long byteLimit = manifest->size() + signature->size() + kUnpackMargin;
  // The total is held at 2^63 - 1 and each size is below 10^15, so the sum cannot wrap round to a
  // small limit.
  for (const auto& [rel, e] : listed.files) byteLimit = std::min(byteLimit + e.size, ~0ull >> 1);
  // The bundle's folder, every listed entry, the manifest and its signature.
  const size_t entryLimit = 1 + listed.files.size() + listed.folders.size() + 2 + kEntryMargin;

  // Second reading: plain files and folders, counted as they come. Folders
  // stay open to this process until the end, then get their own modes.
  const fs::path root = folder / bundleName;
  // The final mode of each folder made, set only at the end: a folder without write permission
  // would otherwise block the files still to go into it.
  std::map<std::string, unsigned> folderModes;  // by path below `folder`
  // Makes one folder, or accepts one that is already there. No `mode` means the folder is only
  // implied by a deeper path.
  const auto makeFolder = [&](const std::string& rel, std::optional<unsigned> mode) -> std::optional<std::string> {
    const fs::path path = rel.empty() ? root : root / rel;
    if (::mkdir(path.c_str(), 0700) != 0) {
      // An existing path is fine only if it is itself a folder; lstat keeps a link to a folder
      // from passing.
      struct stat st {};
      if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "can't create " + path.string() + ": " + std::strerror(errno);
    }
    // A mode from the archive replaces an earlier one, while emplace leaves a known mode alone. So
    // the default 0755 holds only for folders the archive never lists.
    if (mode)
      folderModes[path.string()] = *mode;
    else
      folderModes.emplace(path.string(), 0755u);
    return std::nullopt;
  };
  // Every folder above `rel`, for archives that do not list them first.
  const auto makeParents = [&](const std::string& rel) -> std::optional<std::string> {
    // The bundle's root comes first, then each prefix: "share/voxaro/info.json" makes "share" and
    // then "share/voxaro".
    if (auto why = makeFolder("", std::nullopt)) return why;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      if (auto why = makeFolder(rel.substr(0, slash), std::nullopt)) return why;
    return std::nullopt;
  };

  // The archive is read as a forward stream, so the second pass needs a fresh reader.
  ArchiveReader reader(archive);
  unsigned long long written = 0;
  size_t entries = 0;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    std::string error;
    archive_entry* e = reader.next(error);
    if (!error.empty()) return error;
    if (!e) break;
    if (++entries > entryLimit) return std::string(kTooMuch);
    const auto name = entryName(e);
    if (!name) return std::string("the update holds an entry without a name that reads");
    if (*name != bundleName && name->rfind(prefix, 0) != 0)
      return "the update holds something outside its bundle: " + *name;
    // The bundle's own folder becomes an empty path, which only a folder entry may have; a plain
    // file of that name is refused further down.
    const std::string rel = *name == bundleName ? "" : name->substr(prefix.size());
    if (!rel.empty() && !safeRelative(rel)) return "the update holds a path it must not: " + *name;
    const auto type = archive_entry_filetype(e);
    // A hard link in a tar can carry the type of a plain file, so its link field is tested as well
    // as the type.
    if (archive_entry_hardlink(e) || type == AE_IFLNK) return "the update holds a link: " + *name;
    // Any set-user or set-group bit is dropped before the mode is used for a file or folder.
    const unsigned mode = static_cast<unsigned>(archive_entry_perm(e)) & 07777 & ~kSetIds;
    if (type == AE_IFDIR) {
      if (auto why = makeParents(rel)) return why;
      if (auto why = makeFolder(rel, mode)) return why;
      continue;
    }
    if (type != AE_IFREG || rel.empty()) return "the update holds something that is not a plain file or folder: " + *name;
    // A declared size beyond the limit is refused before a byte is written;
    // the bytes themselves are counted all the same.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0 &&
        static_cast<unsigned long long>(archive_entry_size(e)) > byteLimit - written)
      return std::string(kTooMuch);
    if (auto why = makeParents(rel)) return why;
    const fs::path path = root / rel;
    // O_EXCL requires a new file, so a path that comes twice is refused instead of overwritten.
    // The file stays private to this user until its data is complete.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "can't write " + *name + ": " + std::strerror(errno);
    std::optional<std::string> failure;
    for (;;) {
      const ssize_t n = reader.read(buffer.data(), buffer.size());
      if (n < 0) {
        failure = "the update does not unpack: " + reader.why();
        break;
      }
      if (n == 0) break;
      // Compared with what is left rather than by adding, so nothing can overflow; `written` never
      // passes `byteLimit`, so the subtraction stays at zero or above.
      if (static_cast<unsigned long long>(n) > byteLimit - written) {
        failure = kTooMuch;
        break;
      }
      written += static_cast<unsigned long long>(n);
      if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
        failure = "can't write " + *name + ": " + std::strerror(errno);
        break;
      }
    }
    // The mode comes after the data, and fchmod, unlike the mode given to open, is not narrowed by
    // the umask. verifyBundle compares modes exactly, so that would matter.
    if (!failure && ::fchmod(fd, mode) != 0) failure = "can't write " + *name + ": " + std::strerror(errno);
    // close runs in every case, and some file systems report a failed write only there. An earlier
    // failure keeps its own message.
    if (::close(fd) != 0 && !failure) failure = "can't write " + *name + ": " + std::strerror(errno);
    if (failure) return failure;
  }
  if (folderModes.empty()) return std::string("the update holds no signed bundle");
  // Deepest first: a folder's path sorts after the folder that holds it.
  for (auto it = folderModes.rbegin(); it != folderModes.rend(); ++it)
    if (::chmod(it->first.c_str(), it->second) != 0) return "can't set the permissions of " + it->first;
  return std::nullopt;
}

// Gives a config only when both values are non-empty strings, so a caller never holds a feed
// without a key to check its builds.
std::optional<UpdateConfig> updateConfig(const std::string& infoJson) {
  bool ok = false;
  auto info = platform::json::parse(infoJson, &ok);
  if (!ok || !info.is_object()) return std::nullopt;
  auto feed = info.find("UpdateFeed");
  auto key = info.find("UpdatePublicKey");
  if (feed == info.end() || key == info.end() || !feed->is_string() || !key->is_string()) return std::nullopt;
  UpdateConfig c{feed->get<std::string>(), key->get<std::string>()};
  if (c.feed.empty() || c.publicKey.empty()) return std::nullopt;
  return c;
}

// Exactly 64 hex digits, returned in lower case so the result can be compared as a string with
// what fileDigest gives.
std::optional<std::string> readSha256(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// Unlike updateConfig this needs no feed. Text that does not parse, or a key that is missing or
// not a string, gives an empty string.
std::string updatePublicKey(const std::string& infoJson) {
  bool ok = false;
  auto info = platform::json::parse(infoJson, &ok);
  if (!ok || !info.is_object()) return "";
  auto key = info.find("UpdatePublicKey");
  return key != info.end() && key->is_string() ? key->get<std::string>() : "";
}

// Digits in dot-separated groups: "1.2.10" passes, while "1..2", ".1", "1." and "1.2-beta" do not.
// Groups of at most 12 digits stay below the cap in compareVersions, so two different accepted
// numbers are never both cut to the same value.
bool isPlainVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  size_t digits = 0;
  for (char c : version) {
    if (c == '.') {
      if (digits == 0) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 12) return false;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// Returns the version as written, without judging it; acceptBuild applies isPlainVersion to the
// offered build.
std::string bundleVersion(const std::string& infoJson) {
  bool ok = false;
  auto info = platform::json::parse(infoJson, &ok);
  if (!ok || !info.is_object()) return "";
  auto v = info.find("CFBundleShortVersionString");
  return v != info.end() && v->is_string() ? v->get<std::string>() : "";
}

// Negative, zero or positive, as `a` is older, equal or newer. Parts compare as numbers, so "1.10"
// is newer than "1.9", and missing parts count as zero, so "1.2" equals "1.2.0".
int compareVersions(const std::string& a, const std::string& b) {
  const auto parts = [](const std::string& v) {
    std::vector<long long> out;
    std::stringstream s(v);
    std::string p;
    while (std::getline(s, p, '.')) {
      long long n = 0;
      for (char c : p) {
        // A part ends at its first non-digit, so "3-beta" counts as 3 and a part with no leading
        // digit as 0.
        if (c < '0' || c > '9') break;
        n = std::min<long long>(n * 10 + (c - '0'), 1000000000000LL);
      }
      out.push_back(n);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  const size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

// ---- the staged-build installer -------------------------------------------------------

StagedPaths StagedPaths::forUser() {
  StagedPaths p;
  p.staged = platform::cacheHome() / "murmelo" / "next" / "Voxaro.app";
  p.installation = platform::homeDir() / ".local" / "lib" / "voxaro";
  // The target takes the staged bundle's folder name, so the two cannot drift apart.
  p.target = p.installation / p.staged.filename();
  return p;
}

// The first condition that fails decides the verdict, so the order sets which reason is given when
// several apply.
StagedVerdict stagedVerdict(const StagedFacts& f) {
  if (!f.his) return StagedVerdict::notHis;
  if (!f.stagedExists) return StagedVerdict::noStagedBuild;
  if (!f.idle) return StagedVerdict::notIdle;
  // A value of exactly 120 is still too soon; 121 passes.
  if (!(f.sincePhaseChange > 120)) return StagedVerdict::tooSoon;
  if (f.settingsVisible || f.setupVisible) return StagedVerdict::windowShown;
  // The folders are compared as text, so the same place spelled differently, through a link or
  // with a trailing slash, counts as elsewhere.
  if (f.runningBundle.parent_path().string() != f.installation.string()) return StagedVerdict::notInstalledThere;
  return StagedVerdict::go;
}

namespace {
// Eight characters out of 36 give about 2.8 * 10^12 names, which keeps the temporary folders
// beside the target apart from leftovers of earlier runs.
std::string randomSuffix() {
  std::random_device rd;
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s += chars[rd() % 36];
  return s;
}
}  // namespace

namespace {
std::string versionOf(const fs::path& bundle) {
  // A missing or unreadable info file gives an empty version. acceptBuild refuses that for the
  // offered build, but for the running one it compares as zero, lower than any version with a
  // non-zero part.
  return bundleVersion(platform::readFile(bundle / "share" / "voxaro" / "info.json", 1 << 20).value_or(""));
}
}  // namespace

// The checks run from signature to version format, then to the promised version, then to age. An
// empty `version` skips the comparison with what was offered.
std::optional<BuildRefusal> acceptBuild(const fs::path& bundle, const fs::path& running, const std::string& publicKeyBase64,
                                        const std::string& version) {
  using Kind = BuildRefusal::Kind;
  if (auto why = verifyBundle(bundle, publicKeyBase64)) return BuildRefusal{Kind::notSigned, *why};
  // Read only once the signature holds, so the version is the signed one.
  const std::string offered = versionOf(bundle);
  if (!isPlainVersion(offered))
    return BuildRefusal{Kind::badVersion, "the new build's version \"" + offered + "\" is not a plain dotted number"};
  if (!version.empty() && offered != version)
    return BuildRefusal{Kind::badVersion,
                        "the new build is version " + offered + ", not the " + version + " it was offered as"};
  const std::string current = versionOf(running);
  // Equal versions are refused too: 1.4.0 offered over a running 1.4 compares as zero. A correctly
  // signed older build therefore cannot replace a newer one.
  if (compareVersions(offered, current) <= 0)
    return BuildRefusal{Kind::notNewer, "the new build's version " + offered + " is not newer than the running " + current};
  return std::nullopt;
}

// Copies the staged build next to the target, then swaps by renaming, so the target never holds a
// half-copied build. It returns nothing on success. The staged build is removed only at the very
// end, so after a refusal it is still there.
std::optional<std::string> installBundle(const fs::path& staged, const fs::path& running, const fs::path& target,
                                         const std::string& publicKeyBase64, const std::string& version,
                                         const std::function<void(const fs::path& copy)>& beforeSwap) {
  if (auto why = acceptBuild(staged, running, publicKeyBase64, version)) return why->reason;
  const fs::path folder = target.parent_path();
  if (!platform::makeDirectories(folder)) return "can't create " + folder.string();
  std::error_code ec;
  // The copy sits in the target's own folder, so the later rename does not have to cross file
  // systems.
  const fs::path copy = folder / ("murmelo-" + target.filename().string() + "-" + randomSuffix());
  fs::copy(staged, copy, fs::copy_options::recursive, ec);
  if (ec) {
    fs::remove_all(copy, ec);
    return "can't copy the new build: " + ec.message();
  }
  // What lands must be what was signed, so the copy is checked again.
  if (auto why = acceptBuild(copy, running, publicKeyBase64, version)) {
    fs::remove_all(copy, ec);
    return "the copied build does not verify: " + why->reason;
  }
  if (beforeSwap) beforeSwap(copy);
  const fs::path old = folder / ("murmelo-old-" + randomSuffix());
  bool moved = false;
  // symlink_status looks at the path itself, so even a link that points nowhere counts as present
  // and is moved aside.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, old, ec);
    if (ec) {
      fs::remove_all(copy, ec);
      return "can't move the old build aside: " + ec.message();
    }
    moved = true;
  }
  fs::rename(copy, target, ec);
  if (ec) {
    // The undo steps use their own error code, so `ec` still holds the reason the rename failed
    // for the message below.
    std::error_code back;
    if (moved) fs::rename(old, target, back);
    fs::remove_all(copy, back);
    return "can't put the new build in place: " + ec.message();
  }
  // Another process of this user may have rewritten the copy since its
  // check, so the build is checked once more where it will run from, after
  // the last rename; what fails goes, and the old build comes back.
  const fs::path previous = running != target ? running : moved ? old : fs::path();
  // If the running build was at the target, its files are now at `old`, so the version is compared
  // there. Reading it from `running` would compare the new build with itself and refuse it as not
  // newer.
  if (auto why = acceptBuild(target, previous, publicKeyBase64, version)) {
    std::error_code back;
    // The refused build is renamed away first, so the old one can return without waiting for a
    // long delete; only if that rename fails is it deleted in place.
    const fs::path refused = folder / ("murmelo-refused-" + randomSuffix());
    fs::rename(target, refused, back);
    if (back) fs::remove_all(target, back);
    if (moved) fs::rename(old, target, back);
    fs::remove_all(refused, back);
    return "the new build does not verify where it was put: " + why->reason;
  }
  // The old build is kept until the last check has passed. From here on clean-up errors are
  // ignored, since the new build is already in place.
  if (moved) fs::remove_all(old, ec);
  if (running != target) fs::remove_all(running, ec);
  fs::remove_all(staged, ec);
  return std::nullopt;
}

// Starts a detached shell that waits a second and then becomes the new program. The caller must
// end this process within that time.
bool relaunch(const fs::path& bundle) {
  const std::string program = (bundle / "bin" / "voxaro").string();
  // The new build starts once this process has ended, so it does not find
  // this one still holding the single-instance socket.
  const char* argv[] = {"/bin/sh", "-c", "sleep 1; exec \"$1\" >/dev/null 2>&1", "sh", program.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the new process from being tied to this one's terminal and process
  // group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  // True means only that the shell was started; whether the program itself then runs is not known
  // here.
  return rc == 0;
}

}  // namespace murmelo
