// The start banner: the name in block letters, the version and the home page.
#include "main/banner.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "commons/journal_stream.h"
#include "commons/output_stream.h"

namespace main_unit {
namespace {

// The project's version, which the build gives every program and the
// package.
constexpr const char* kVersion = NIMBREL_VERSION;

// "Nimbrel" in block letters with box-drawing shadows; every row holds the
// same number of characters.
constexpr std::array<std::string_view, 6> kPicture = {
    "███╗   ██╗██╗███╗   ███╗██████╗ ██████╗ ███████╗██╗     ",
    "████╗  ██║██║████╗ ████║██╔══██╗██╔══██╗██╔════╝██║     ",
    "██╔██╗ ██║██║██╔████╔██║██████╔╝██████╔╝█████╗  ██║     ",
    "██║╚██╗██║██║██║╚██╔╝██║██╔══██╗██╔══██╗██╔══╝  ██║     ",
    "██║ ╚████║██║██║ ╚═╝ ██║██████╔╝██║  ██║███████╗███████╗",
    "╚═╝  ╚═══╝╚═╝╚═╝     ╚═╝╚═════╝ ╚═╝  ╚═╝╚══════╝╚══════╝",
};

// Characters, not bytes: the glyphs are multi-byte in UTF-8.
size_t Width(std::string_view row) {
  size_t n = 0;
  for (unsigned char c : row) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

std::string Banner() {
  std::string out = "\n\n";
  for (auto row : kPicture) {
    out.append(row).append("\n");
  }
  out.append(Width(kPicture[0]), ' ').append("\n\n");
  out += fmt::format("Version: {}\n", kVersion);
  out += fmt::format("URL: {}\n", kHomePage);
  out += "\n";
  return out;
}

void PrintBanner(int fd) {
  // A reader that does not drain the stream must not hold the start: past
  // the wait the banner is dropped.
  commons::OutputStream out(fd, /*shared=*/true);
  (void)out.Write(commons::ForStream(fd, Banner(), commons::kPriorityInfo));
}

}  // namespace main_unit
