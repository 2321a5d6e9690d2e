// A fresh temporary directory for one test, removed with everything in it
// when the object ends, and small helpers to lay out files inside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace testsupport {

// Owns a directory made under the system's temporary folder. Its path is
// canonical, so that paths built from it compare equal to resolved ones.
// Not copyable: exactly one object removes it. The const members only touch
// the file system and may be called from any thread.
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` inside the directory: path() + "/" + rel.
  std::string operator/(std::string_view rel) const;

  // Writes `content` to `rel` and gives it `mode`, making the folders above
  // it; returns its path. Throws std::runtime_error when it cannot.
  std::string Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // An executable shell script at `rel`; `body` follows the "#!/bin/sh" line.
  std::string Script(std::string_view rel, std::string_view body) const;
  // Makes the folder `rel` and those above it; returns its path.
  std::string Mkdir(std::string_view rel) const;
  // What the file `rel` holds; empty when it cannot be read.
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace testsupport
