#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Updater.h"

extern char** environ;

namespace murmelo {

namespace {

constexpr size_t kManifestLimit = 16u << 20;

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  std::string in;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') in += c;
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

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
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buffer(1 << 16, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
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
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return hex(md, len);
}

bool isManifestFile(const std::string& rel) { return rel == "manifest" || rel == "manifest.sig"; }

struct Entry {
  std::string digest;
  unsigned long long size = 0;
  unsigned mode = 0;
};

// Walks the bundle: every regular file by relative path. Links and special files are refused.
std::map<std::string, fs::path> filesOf(const fs::path& bundle) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    const std::string rel = fs::relative(it->path(), bundle, ec).generic_string();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) throw std::runtime_error("\"" + rel + "\" is not a plain file");
    if (rel.find('\n') != std::string::npos) throw std::runtime_error("a file name holds a line break");
    out[rel] = it->path();
  }
  if (ec) throw std::runtime_error("can't read " + bundle.string() + ": " + ec.message());
  return out;
}

bool safeRelative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::stringstream parts(rel);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return rel.back() != '/';
}

}  // namespace

std::string bundleManifest(const fs::path& bundle) {
  std::string out;
  for (const auto& [rel, path] : filesOf(bundle)) {
    if (isManifestFile(rel)) continue;
    auto digest = fileDigest(path);
    if (!digest) throw std::runtime_error("can't read \"" + rel + "\"");
    struct stat st {};
    ::lstat(path.c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    out += *digest + " " + std::to_string(static_cast<unsigned long long>(st.st_size)) + " " + mode + " " + rel + "\n";
  }
  return out;
}

std::string signManifest(const std::string& manifest, const std::string& privateKeyPem) {
  BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("the signing key does not read");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return base64(sig, len);
}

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

std::optional<std::string> verifyBundle(const fs::path& bundle, const std::string& publicKeyBase64) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return "there is no bundle folder at " + bundle.string();
  auto manifest = platform::readFile(bundle / "manifest", kManifestLimit);
  auto signature = platform::readFile(bundle / "manifest.sig", 4096);
  if (!manifest || !signature) return std::string("the bundle is not signed");
  if (!verifySignature(*manifest, *signature, publicKeyBase64)) return std::string("the signature does not match");

  std::map<std::string, Entry> listed;
  std::stringstream lines(*manifest);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    Entry e;
    std::string mode;
    if (!(fields >> e.digest >> e.size >> mode) || e.digest.size() != 64 || mode.size() != 3)
      return std::string("the manifest does not read");
    std::string rel;
    std::getline(fields, rel);
    if (rel.size() < 2 || rel[0] != ' ') return std::string("the manifest does not read");
    rel.erase(0, 1);
    if (!safeRelative(rel) || isManifestFile(rel) || listed.count(rel))
      return "the manifest names a file it must not: " + rel;
    e.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    listed[rel] = e;
  }
  std::map<std::string, fs::path> present;
  try {
    present = filesOf(bundle);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  for (const auto& [rel, path] : present)
    if (!isManifestFile(rel) && !listed.count(rel)) return "a file is not in the manifest: " + rel;
  for (const auto& [rel, e] : listed) {
    auto it = present.find(rel);
    if (it == present.end()) return "a file is missing: " + rel;
    struct stat st {};
    if (::lstat(it->second.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_size) != e.size)
      return "a file has changed: " + rel;
    if ((st.st_mode & 0777) != e.mode) return "a file's permissions have changed: " + rel;
    auto digest = fileDigest(it->second);
    if (!digest || *digest != e.digest) return "a file has changed: " + rel;
  }
  return std::nullopt;
}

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

std::string bundleVersion(const std::string& infoJson) {
  bool ok = false;
  auto info = platform::json::parse(infoJson, &ok);
  if (!ok || !info.is_object()) return "";
  auto v = info.find("CFBundleShortVersionString");
  return v != info.end() && v->is_string() ? v->get<std::string>() : "";
}

int compareVersions(const std::string& a, const std::string& b) {
  const auto parts = [](const std::string& v) {
    std::vector<long long> out;
    std::stringstream s(v);
    std::string p;
    while (std::getline(s, p, '.')) {
      long long n = 0;
      for (char c : p) {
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
  p.installation = platform::homeDir() / "Applications";
  p.target = p.installation / p.staged.filename();
  return p;
}

StagedVerdict stagedVerdict(const StagedFacts& f) {
  if (!f.his) return StagedVerdict::notHis;
  if (!f.stagedExists) return StagedVerdict::noStagedBuild;
  if (!f.idle) return StagedVerdict::notIdle;
  if (!(f.sincePhaseChange > 120)) return StagedVerdict::tooSoon;
  if (f.settingsVisible || f.setupVisible) return StagedVerdict::windowShown;
  if (f.runningBundle.parent_path().string() != f.installation.string()) return StagedVerdict::notInstalledThere;
  return StagedVerdict::go;
}

namespace {
std::string randomSuffix() {
  std::random_device rd;
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s += chars[rd() % 36];
  return s;
}
}  // namespace

std::optional<std::string> installBundle(const fs::path& staged, const fs::path& running, const fs::path& target,
                                         const std::string& publicKeyBase64) {
  if (auto why = verifyBundle(staged, publicKeyBase64)) return *why;
  const fs::path folder = target.parent_path();
  if (!platform::makeDirectories(folder)) return "can't create " + folder.string();
  std::error_code ec;
  const fs::path copy = folder / ("murmelo-" + target.filename().string() + "-" + randomSuffix());
  fs::copy(staged, copy, fs::copy_options::recursive, ec);
  if (ec) {
    fs::remove_all(copy, ec);
    return "can't copy the new build: " + ec.message();
  }
  // What lands must be what was signed, so the copy is checked again.
  if (auto why = verifyBundle(copy, publicKeyBase64)) {
    fs::remove_all(copy, ec);
    return "the copied build does not verify: " + *why;
  }
  const fs::path old = folder / ("murmelo-old-" + randomSuffix());
  bool moved = false;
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
    std::error_code back;
    if (moved) fs::rename(old, target, back);
    fs::remove_all(copy, back);
    return "can't put the new build in place: " + ec.message();
  }
  if (moved) fs::remove_all(old, ec);
  if (running != target) fs::remove_all(running, ec);
  fs::remove_all(staged, ec);
  return std::nullopt;
}

bool relaunch(const fs::path& bundle) {
  const std::string program = (bundle / "bin" / "voxaro").string();
  // The new build starts once this process has ended, so it does not find
  // this one still holding the single-instance socket.
  const char* argv[] = {"/bin/sh", "-c", "sleep 1; exec \"$1\" >/dev/null 2>&1", "sh", program.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

}  // namespace murmelo
