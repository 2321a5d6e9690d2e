// One ELF file mapped for reading its sections: the symbol tables, the
// build identifier and the uncompressed debugging sections. Pages are read
// only where a look-up touches them, and Release() hands them back, so an
// image costs its mapping's address space and its section headers between
// look-ups.
// Owned by one thread (the frame namer's); any file may be hostile or
// broken: every read is checked against the file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shared::logging::internal {

class ElfImage {
 public:
  // nullopt when `path` cannot be read or is no 64-bit little-endian ELF
  // file.
  static std::optional<ElfImage> Open(const std::string& path);

  ElfImage(ElfImage&& other) noexcept;
  ElfImage& operator=(ElfImage&& other) noexcept;
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;
  ~ElfImage();

  // The bytes of the section of that name; empty when there is none, when
  // it has no bytes in the file, or when it is compressed (reading those
  // would mean inflating all of it).
  std::span<const uint8_t> Section(std::string_view name) const;

  // The function symbol (from .symtab, else .dynsym) whose extent holds
  // `address` (a link-time address), as its raw name; empty when none does.
  // Of several names for the same code, the most public one.
  std::string_view FunctionAt(uint64_t address) const;

  // The GNU build identifier, in lower-case hexadecimal; empty without one.
  std::string BuildId() const;

  // Gives back the pages read since the last call; the image stays usable.
  void Release() const;

 private:
  struct SectionHeader {
    std::string_view name;
    uint32_t type;
    uint64_t flags, offset, size, link, entry_size;
  };
  ElfImage(const uint8_t* data, size_t size);
  bool ReadHeaders();
  std::string_view SymbolIn(const SectionHeader& table, uint64_t address) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<SectionHeader> sections_;
};

}  // namespace shared::logging::internal
