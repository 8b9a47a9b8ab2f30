#pragma once

// Block signatures of film frames: 13 × 4 blocks, the mean of each
// premultiplied channel. They survive small differences in antialiasing and
// text rendering, and catch a missing or moved part of the picture.

#include <QImage>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wave_tests {

inline std::vector<int> signature(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  std::vector<int> sig;
  const int bw = img.width() / 13, bh = img.height() / 4;
  if (bw == 0 || bh == 0) return sig;
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 13; ++bx) {
      double c[4] = {0, 0, 0, 0};
      for (int y = by * bh; y < (by + 1) * bh; ++y)
        for (int x = bx * bw; x < (bx + 1) * bw; ++x) {
          const QRgb p = img.pixel(x, y);
          c[0] += qRed(p), c[1] += qGreen(p), c[2] += qBlue(p), c[3] += qAlpha(p);
        }
      for (double v : c) sig.push_back(static_cast<int>(std::lround(v / (bw * bh))));
    }
  return sig;
}

inline std::string frameName(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "frame-%04d.png", i);
  return b;
}

// Compares the frames' signatures with the recorded ones; with WAVE_RECORD
// set it writes them instead (and the test is skipped).
inline void matchRecorded(const std::filesystem::path& frames, const std::vector<int>& picks,
                          const std::filesystem::path& fixture, const std::string& header) {
  std::map<int, std::vector<int>> got;
  for (int i : picks) got[i] = signature(QImage(QString::fromStdString((frames / frameName(i)).string())));
  if (std::getenv("WAVE_RECORD")) {
    std::ofstream out(fixture);
    out << header;
    for (const auto& [i, sig] : got) {
      out << i;
      for (int v : sig) out << ' ' << v;
      out << '\n';
    }
    GTEST_SKIP() << "recorded " << fixture;
  }
  std::ifstream in(fixture);
  ASSERT_TRUE(in) << "no recorded signatures at " << fixture;
  std::string line;
  size_t compared = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int i;
    s >> i;
    std::vector<int> want;
    for (int v; s >> v;) want.push_back(v);
    ASSERT_TRUE(got.count(i)) << i;
    ASSERT_EQ(want.size(), got[i].size()) << "frame " << i;
    double total = 0;
    int worst = 0;
    for (size_t k = 0; k < want.size(); ++k) {
      worst = std::max(worst, std::abs(want[k] - got[i][k]));
      total += std::abs(want[k] - got[i][k]);
    }
    EXPECT_LE(worst, 8) << "frame " << i;
    EXPECT_LE(total / static_cast<double>(want.size()), 1.5) << "frame " << i;
    ++compared;
  }
  EXPECT_EQ(compared, picks.size());
}

}  // namespace wave_tests
