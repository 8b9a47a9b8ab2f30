// Renders the program's icon with its own drawing code into a bundle's
// share folder: voxaro/AppIcon.png (the settings header's) and the desktop
// icon theme's icons/hicolor/<n>x<n>/apps/voxaro.png in every size.
//   voxaro-icons <bundle>/share
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <filesystem>

#include "Murmelo/Views+Icon.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: voxaro-icons SHARE_FOLDER\n");
    return 2;
  }
  const fs::path share = argv[1];
  QGuiApplication app(argc, argv);
  const auto save = [](const QImage& image, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec || !image.save(QString::fromStdString(file.string()), "PNG")) {
      std::fprintf(stderr, "voxaro-icons: cannot write %s\n", file.c_str());
      return false;
    }
    return true;
  };
  for (int px : murmelo::views::appIconSizes) {
    const std::string size = std::to_string(px) + "x" + std::to_string(px);
    if (!save(murmelo::views::appIconImage(px), share / "icons" / "hicolor" / size / "apps" / "voxaro.png")) return 1;
  }
  return save(murmelo::views::appIconImage(256), share / "voxaro" / "AppIcon.png") ? 0 : 1;
}
