// The start banner's layout.
#include "main/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace main_unit {
namespace {

size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

TEST(BannerTest, Layout) {
  const std::string banner = Banner();
  std::vector<std::string> lines;
  std::stringstream in(banner);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  const size_t width = Chars(lines[2]);
  EXPECT_GT(width, 40u);
  for (size_t i = 2; i < 8; ++i) {
    EXPECT_EQ(Chars(lines[i]), width) << i;
    // Full blocks above, the shadow row last.
    EXPECT_NE(lines[i].find(i < 7 ? "█" : "╚"), std::string::npos) << i;
  }
  EXPECT_EQ(lines[8], std::string(width, ' '));
  EXPECT_EQ(lines[9], "");
  // The build's version; packaging/test/version-test holds it to the package's.
  EXPECT_EQ(lines[10], "Version: " NIMBREL_VERSION);
  EXPECT_EQ(lines[11].rfind("URL: ", 0), 0u);
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(banner.back(), '\n');
}

}  // namespace
}  // namespace main_unit
