// Temporary directories for tests: made with mkdtemp, removed recursively.
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  // canonical needs an existing path, so it must follow mkdtemp, which has replaced the X
  // characters in pattern with the real name.
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which in a destructor would end the
  // process.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view rel) const {
  std::string joined = path_;
  // Joining as text keeps path_ in front even when rel starts with a slash: "/a" gives path_ +
  // "//a", where std::filesystem's operator/ would give "/a" alone.
  joined += '/';
  joined += rel;
  return joined;
}

std::string TempDir::Write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string file = *this / rel;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error shows in the stream state tested next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file);
  // chmod sets the exact mode whatever the umask, also on a file that was already there.
  if (::chmod(file.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + file);
  return file;
}

std::string TempDir::Script(std::string_view rel, std::string_view body) const {
  std::string text = "#!/bin/sh\n";
  text += body;
  text += '\n';
  return Write(rel, text, 0755);
}

std::string TempDir::Mkdir(std::string_view rel) const {
  const std::string folder = *this / rel;
  std::filesystem::create_directories(folder);
  return folder;
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream in(*this / rel, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
