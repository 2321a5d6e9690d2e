// Reading an ELF file's section headers, symbol tables and build identifier
// through a read-only mapping whose pages are given back after each look-up.
#include "shared/logging/internal/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace shared::logging::internal {
namespace {

// Copies a T out of the file's bytes. memcpy is used because an offset taken from the file need
// not be aligned for T; on failure `out` keeps its old value.
template <class T>
bool ReadAt(const uint8_t* data, size_t size, uint64_t offset, T& out) {
  // Once offset <= size is known the subtraction cannot wrap, while offset + sizeof(T) could. With
  // 100 bytes and a 64-byte T, offset 36 passes and 37 fails.
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&out, data + offset, sizeof(T));
  return true;
}

}  // namespace

std::optional<ElfImage> ElfImage::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  void* map = MAP_FAILED;
  // An empty file cannot be mapped, since mmap refuses a length of zero.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  // The mapping holds the file; the descriptor is not needed past here.
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  // From here the image owns the mapping, so the early return below unmaps it through the
  // destructor.
  ElfImage image(static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size));
  if (!image.ReadHeaders()) return std::nullopt;
  image.Release();
  return image;
}

ElfImage::ElfImage(const uint8_t* data, size_t size) : data_(data), size_(size) {}

// The mapping keeps its address in a move, so the section names, which are views into it, stay
// valid. Clearing the source's pointer leaves its destructor nothing to unmap.
ElfImage::ElfImage(ElfImage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      sections_(std::move(other.sections_)) {}

ElfImage& ElfImage::operator=(ElfImage&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its pointer is overwritten. Views and spans taken from this
    // image's former file are dangling afterwards.
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    sections_ = std::move(other.sections_);
  }
  return *this;
}

ElfImage::~ElfImage() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

// Fills sections_ once, checking each extent against the file, so that the look-ups can index into
// sections without repeating those checks.
bool ElfImage::ReadHeaders() {
  Elf64_Ehdr header{};
  if (!ReadAt(data_, size_, 0, header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return false;
  }
  // e_shnum is a 16-bit count, which bounds this allocation whatever the file claims.
  std::vector<Elf64_Shdr> raw(header.e_shnum);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!ReadAt(data_, size_, header.e_shoff + i * sizeof(Elf64_Shdr), raw[i])) return false;
  }
  // If the section name table is out of range, all names stay empty but the image is still
  // accepted: FunctionAt and BuildId choose sections by type, not by name.
  std::string_view names;
  if (header.e_shstrndx < raw.size()) {
    const Elf64_Shdr& table = raw[header.e_shstrndx];
    if (table.sh_offset <= size_ && table.sh_size <= size_ - table.sh_offset) {
      names = {reinterpret_cast<const char*>(data_ + table.sh_offset), table.sh_size};
    }
  }
  sections_.reserve(raw.size());
  for (const Elf64_Shdr& s : raw) {
    std::string_view name;
    if (s.sh_name < names.size()) {
      name = names.substr(s.sh_name);
      name = name.substr(0, name.find('\0'));
    }
    // A SHT_NOBITS section such as .bss states its size in memory but has no bytes in the file.
    uint64_t size = s.sh_type == SHT_NOBITS ? 0 : s.sh_size;
    // A section that claims more than the file holds is taken as empty.
    if (s.sh_offset > size_ || size > size_ - s.sh_offset) size = 0;
    sections_.push_back(
        SectionHeader{name, s.sh_type, s.sh_flags, s.sh_offset, size, s.sh_link, s.sh_entsize});
  }
  return true;
}

std::span<const uint8_t> ElfImage::Section(std::string_view name) const {
  for (const SectionHeader& s : sections_) {
    if (s.name != name) continue;
    if ((s.flags & SHF_COMPRESSED) != 0) return {};
    return {data_ + s.offset, s.size};
  }
  return {};
}

// Scans the whole table, because nothing here relies on the symbols being sorted. The linked
// section supplies the names, and the result is a view into the mapping, valid as long as the
// image is.
std::string_view ElfImage::SymbolIn(const SectionHeader& table, uint64_t address) const {
  if (table.link >= sections_.size() || table.entry_size != sizeof(Elf64_Sym)) return {};
  const SectionHeader& strings = sections_[table.link];
  const std::string_view names(reinterpret_cast<const char*>(data_ + strings.offset), strings.size);
  const size_t count = table.size / sizeof(Elf64_Sym);
  // Of several names for the same code, the most public: global before weak
  // before local, then the one with the fewest leading underscores.
  std::string_view best;
  int best_rank = -1;
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym sym{};
    // Needs no range check of its own: count is rounded down from a size that ReadHeaders has
    // already fitted to the file.
    std::memcpy(&sym, data_ + table.offset + i * sizeof(Elf64_Sym), sizeof sym);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF) continue;
    // The extent is half-open, and a symbol of size 0 matches no address. With value 0x1000 and
    // size 0x20, 0x101f matches and 0x1020 does not.
    if (address < sym.st_value || address - sym.st_value >= sym.st_size) continue;
    if (sym.st_name >= names.size()) continue;
    std::string_view name = names.substr(sym.st_name);
    name = name.substr(0, name.find('\0'));
    const unsigned binding = ELF64_ST_BIND(sym.st_info);
    const int bound = binding == STB_GLOBAL ? 2 : binding == STB_WEAK ? 1 : 0;
    // Capped at 9, which also covers a name without any other character, where the search yields
    // npos. Staying below 16 keeps underscores from outweighing the binding.
    const size_t underscores = std::min<size_t>(name.find_first_not_of('_'), 9);
    // Global "foo" gets 2 * 16 + 15 = 47, global "_foo" 46, weak "foo" 31 and local "foo" 15. On
    // equal ranks the earlier symbol stays.
    const int rank = bound * 16 + (15 - static_cast<int>(underscores));
    if (rank > best_rank) {
      best = name;
      best_rank = rank;
    }
  }
  return best;
}

// Every .symtab is tried before any .dynsym, whatever their order in the file; a table without a
// match passes the search on to the next.
std::string_view ElfImage::FunctionAt(uint64_t address) const {
  for (const uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const SectionHeader& s : sections_) {
      if (s.type != type) continue;
      if (const std::string_view name = SymbolIn(s, address); !name.empty()) return name;
    }
  }
  return {};
}

std::string ElfImage::BuildId() const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const SectionHeader& s : sections_) {
    if (s.type != SHT_NOTE) continue;
    // Notes: name size, descriptor size, type, then both, each padded to
    // four bytes.
    uint64_t at = s.offset;
    const uint64_t end = s.offset + s.size;
    // `at` never passes `end`, so the unsigned difference cannot wrap.
    while (end - at >= sizeof(Elf64_Nhdr)) {
      Elf64_Nhdr note{};
      std::memcpy(&note, data_ + at, sizeof note);
      at += sizeof note;
      // The sizes are 32-bit and the sums 64-bit, so rounding up cannot overflow. A name of 4
      // bytes and a descriptor of 20 put desc_at 4 and next 24 bytes after the 12-byte header.
      const uint64_t name_at = at, desc_at = at + ((note.n_namesz + 3ull) & ~3ull);
      const uint64_t next = desc_at + ((note.n_descsz + 3ull) & ~3ull);
      // A note that overruns its section ends the walk of that section only; later note sections
      // are still tried.
      if (desc_at > end || next > end) break;
      // The four bytes compared include the terminating NUL, which the name size counts.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(data_ + name_at, "GNU", 4) == 0) {
        std::string id;
        for (uint64_t i = 0; i < note.n_descsz; ++i) {
          id += kHex[data_[desc_at + i] >> 4];
          id += kHex[data_[desc_at + i] & 0xf];
        }
        return id;
      }
      at = next;
    }
  }
  return {};
}

// Can be const because the address range stays mapped: the names in sections_ and the views handed
// out remain usable, and their pages are read again on the next touch.
void ElfImage::Release() const {
  // The mapping is private and never written: dropping its pages loses
  // nothing, and the next read finds them in the page cache.
  if (data_ != nullptr) ::madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}

}  // namespace shared::logging::internal
