// voxaro-sign: the signing side of staged builds, for scripts/stage and
// scripts/install. It lives in the build folder, never in the bundle.
//
//   voxaro-sign trust <info.json> <key.pem> [<version>]
//       makes the private key when there is none yet (0600, in a 0700 folder),
//       writes its public key as "UpdatePublicKey" into info.json and, when
//       given, the version as "CFBundleShortVersionString"
//   voxaro-sign sign <bundle> <key.pem>
//       writes the bundle's manifest and its signature
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Murmelo/Updater.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace fs = std::filesystem;
using namespace murmelo;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "voxaro-sign: %s\n", why.c_str());
  return 1;
}

// The private key's text, made first when the file does not exist. Never
// replaces a key: builds signed with it would no longer install.
std::string keyAt(const fs::path& file) {
  if (auto pem = platform::readFile(file, 64 << 10)) return *pem;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  const std::string pem = makeSigningKey();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("can't create " + file.string() + ": " + std::strerror(errno));
  const bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  if (::close(fd) != 0 || !ok) throw std::runtime_error("can't write " + file.string());
  std::fprintf(stderr, "voxaro-sign: made a new signing key in %s\n", file.c_str());
  return pem;
}

int trust(const fs::path& info, const fs::path& keyFile, const std::string& version) {
  if (!version.empty() && !isPlainVersion(version)) return fail("\"" + version + "\" is not a plain dotted version");
  const auto text = platform::readFile(info, 1 << 20);
  if (!text) return fail("can't read " + info.string());
  bool ok = false;
  auto json = platform::json::parse(*text, &ok);
  if (!ok || !json.is_object()) return fail(info.string() + " is not a JSON object");
  json["UpdatePublicKey"] = publicKeyOf(keyAt(keyFile));
  if (!version.empty()) json["CFBundleShortVersionString"] = version;
  if (auto e = platform::writeAtomically(info, platform::json::pretty(json) + "\n"); !e.empty()) return fail(e);
  ::chmod(info.c_str(), 0644);
  return 0;
}

int sign(const fs::path& bundle, const fs::path& keyFile) {
  const std::string pem = keyAt(keyFile);
  std::error_code ec;
  fs::remove(bundle / "manifest", ec);
  fs::remove(bundle / "manifest.sig", ec);
  const std::string manifest = bundleManifest(bundle);
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"manifest", manifest},
                                   std::pair<const char*, std::string>{"manifest.sig", signManifest(manifest, pem)}}) {
    if (auto e = platform::writeAtomically(bundle / name, text); !e.empty()) return fail(e);
    ::chmod((bundle / name).c_str(), 0644);
  }
  const std::string key = publicKeyOf(pem);
  if (auto why = verifyBundle(bundle, key)) return fail("the signed bundle does not verify: " + *why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "trust" && (argc == 4 || argc == 5)) return trust(argv[2], argv[3], argc == 5 ? argv[4] : "");
    if (command == "sign" && argc == 4) return sign(argv[2], argv[3]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::fputs("usage: voxaro-sign trust <info.json> <key.pem> [<version>]\n"
             "       voxaro-sign sign <bundle> <key.pem>\n",
             stderr);
  return 2;
}
