// The start banner's layout.
#include "main/banner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace main_unit {
namespace {

// Counts UTF-8 characters rather than bytes by skipping continuation bytes (10xxxxxx): "█" is the
// three bytes e2 96 88 and counts as 1, so rows that mix blocks and spaces can be compared by
// width.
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
  // getline yields no extra entry after the final newline, so the empty lines[12] stands for a
  // blank line that the banner really ends with. The assertion stops the test before the fixed
  // indexes below could run past the end.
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

// What PrintBanner writes into a pipe while JOURNAL_STREAM is `journal`
// (made from the pipe's device and inode).
std::string PrintedWith(const std::function<std::string(const struct stat&)>& journal) {
  // One thread writes and then reads, so the whole banner has to fit into the pipe's buffer;
  // otherwise PrintBanner would block with nobody reading.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  struct stat st {};
  ::fstat(fds[1], &st);
  testsupport::ScopedEnv env("JOURNAL_STREAM", journal(st));
  PrintBanner(fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The loop ends when read returns 0, which happens only because the write end was closed first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(BannerTest, OnTheJournalEveryLineIsInformation) {
  std::string want;
  std::stringstream in(Banner());
  for (std::string line; std::getline(in, line);) want += "<6>" + line + "\n";
  EXPECT_EQ(PrintedWith([](const struct stat& st) {
              return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            }),
            want);
  // With the inode off by one, the variable names some other stream, so the text must arrive
  // without the "<6>" prefixes.
  EXPECT_EQ(PrintedWith([](const struct stat& st) {
              return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
            }),
            Banner());
}

}  // namespace
}  // namespace main_unit
