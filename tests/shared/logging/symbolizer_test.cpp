// Naming stack frames: inlined functions in each form of debugging
// information the reader meets, separate debugging files found by build
// identifier, and damaged debugging information.
#include "shared/logging/internal/symbolizer.h"

#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "shared/logging/internal/dwarf_format.h"
#include "shared/logging/internal/dwarf_info.h"
#include "shared/logging/internal/elf_image.h"
#include "temp_dir.h"
#include "test_util.h"

namespace {

using shared::logging::internal::DebugInfo;
using shared::logging::internal::DwarfSections;
using shared::logging::internal::ElfImage;
using shared::logging::internal::Symbolizer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The fixture prints the lines of Inner's and Middle's logging call and of
// main's call of Middle, then its stack; both are inlined into main.
TEST(SymbolizerTest, InlinedFunctionsInEveryFormOfDebuggingInformation) {
  struct Variant {
    const char* name;
    const char* program;
  };
  for (const Variant& v : {Variant{"DWARF 5", FIXTURE_DWARF5}, Variant{"DWARF 4", FIXTURE_DWARF4},
                           Variant{"clang", FIXTURE_CLANG}}) {
    SCOPED_TRACE(v.name);
    if (v.program[0] == '\0') continue;  // no clang here
    testsupport::Child child({v.program});
    ASSERT_TRUE(child.Wait(10s));
    std::istringstream out(child.Output());
    unsigned inner = 0, middle = 0, main_line = 0;
    out >> inner >> middle >> main_line;
    std::string rest((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    const auto frames = logtest::Lines(rest.substr(rest.find_first_not_of('\n')));
    ASSERT_GE(frames.size(), 6u) << child.Output();
    EXPECT_THAT(frames[0], HasSubstr("Inner"));
    EXPECT_THAT(frames[1], EndsWith("/inline_fixture.cpp:" + std::to_string(inner)));
    EXPECT_THAT(frames[2], HasSubstr("Middle"));
    EXPECT_THAT(frames[3], EndsWith("/inline_fixture.cpp:" + std::to_string(middle)));
    EXPECT_THAT(frames[4], HasSubstr("main"));
    EXPECT_THAT(frames[5], EndsWith("/inline_fixture.cpp:" + std::to_string(main_line)));
  }
}

// A stripped library names its hidden function only through its separate
// debugging file: from that file's symbol table, and with the file and line
// only where the debugging sections are not compressed.
TEST(SymbolizerTest, SeparateDebuggingFileNamesWhatTheLibraryWasStrippedOf) {
  const std::string library = FIXTURE_LIB;
  void* handle = ::dlopen((library + ".stripped").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  using Probe = const void* (*)();
  auto probe = reinterpret_cast<Probe>(::dlsym(handle, "FixtureHiddenCode"));
  ASSERT_NE(probe, nullptr);
  const auto pc = reinterpret_cast<uintptr_t>(probe());
  const std::string id = ElfImage::Open(library + ".stripped")->BuildId();
  ASSERT_GT(id.size(), 2u);

  struct Case {
    const char* debug_file;  // none: no debugging file at all
    bool named, placed;
  };
  for (const Case& c :
       {Case{nullptr, false, false}, Case{".zdebug", true, false}, Case{".debug", true, true}}) {
    SCOPED_TRACE(c.debug_file ? c.debug_file : "no debugging file");
    testsupport::TempDir root;
    if (c.debug_file != nullptr) {
      root.Mkdir(".build-id/" + id.substr(0, 2));
      std::filesystem::copy_file(library + c.debug_file, root / (".build-id/" + id.substr(0, 2) +
                                                                 "/" + id.substr(2) + ".debug"));
    }
    Symbolizer symbolizer({.debug_root = root.path()});
    const auto& frames = symbolizer.Frames(pc);
    ASSERT_EQ(frames.size(), 1u);
    if (c.named) {
      EXPECT_THAT(frames[0].function, HasSubstr("HiddenFromTheExports"));
    } else {
      EXPECT_EQ(frames[0].function, "");
    }
    if (c.placed) {
      EXPECT_THAT(frames[0].file, EndsWith("/debug_file_fixture.cpp"));
      EXPECT_GT(frames[0].line, 0u);
    } else {
      EXPECT_EQ(frames[0].file, "");
      EXPECT_EQ(frames[0].line, 0u);
    }
  }
  ::dlclose(handle);
}

// The section headers of an ELF image held in memory, by name.
std::vector<std::pair<std::string, Elf64_Shdr>> Sections(const std::string& file) {
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<Elf64_Shdr> raw(header.e_shnum);
  std::memcpy(raw.data(), file.data() + header.e_shoff, raw.size() * sizeof(Elf64_Shdr));
  const char* names = file.data() + raw[header.e_shstrndx].sh_offset;
  std::vector<std::pair<std::string, Elf64_Shdr>> out;
  for (const auto& s : raw) out.emplace_back(names + s.sh_name, s);
  return out;
}

// Every place the reader gives for an address (the row's, then each call
// site outwards) is the one the toolchain's addr2line gives, over code
// addresses all through this test program: its units mix DWARF 5 range
// lists based on the unit's address and on addresses of their own, split
// hot and cold parts, and deep inlining. Of the row, only the line is
// compared: for a sequence that never sets its file, addr2line names the
// unit's own source rather than the file table's entry 1, which the rows
// start with (its answers there lie past the end of that source).
TEST(SymbolizerTest, PlacesAgreeWithTheToolchainsReader) {
  if (!std::filesystem::exists("/usr/bin/addr2line")) GTEST_SKIP() << "no addr2line";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string file = logtest::ReadFile(self);
  // The middle of every eleventh function, and of every cold part (whose
  // ranges are the ones given relative to their unit's address).
  std::vector<uint64_t> pcs;
  const auto sections = Sections(file);
  for (const auto& [name, s] : sections) {
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf64_Sym)) continue;
    const char* names = file.data() + sections[s.sh_link].second.sh_offset;
    const size_t count = s.sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count && pcs.size() < 1000; ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + s.sh_offset + i * sizeof sym, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size < 2) continue;
      if (i % 11 != 0 && !std::string_view(names + sym.st_name).ends_with(".cold")) continue;
      pcs.push_back(sym.st_value + sym.st_size / 2);
    }
  }
  ASSERT_GT(pcs.size(), 500u);

  // addr2line's places for `addresses`, in order: per address one
  // "file:line" per frame, innermost first, empty where the line is unknown.
  testsupport::TempDir dir;
  auto ask = [&](const std::vector<uint64_t>& addresses) {
    std::string list;
    for (const uint64_t pc : addresses) {
      list += "0x" + (std::ostringstream() << std::hex << pc).str() + "\n";
    }
    dir.Write("pcs", list);
    testsupport::Child tool(
        {"/bin/sh", "-c",
         "exec /usr/bin/addr2line -a -i -e '" + self + "' < '" + dir / "pcs" + "'"});
    std::vector<std::vector<std::string>> places;
    if (!tool.Wait(60s)) return places;
    for (const std::string& line : logtest::Lines(tool.Output())) {
      if (line.starts_with("0x")) {
        places.emplace_back();
      } else if (!places.empty()) {
        std::string place = line.substr(0, line.find(' '));  // without "(discriminator N)"
        if (place.ends_with(":?") || place.ends_with(":0")) place.clear();
        places.back().push_back(place);
      }
    }
    return places;
  };
  const std::vector<std::vector<std::string>> expected = ask(pcs);
  ASSERT_EQ(expected.size(), pcs.size());

  auto image = ElfImage::Open(self);
  ASSERT_TRUE(image);
  DebugInfo info(DwarfSections::Of(*image));
  size_t differ = 0, inlined = 0;
  for (size_t i = 0; i < pcs.size(); ++i) {
    std::vector<std::string> got;
    for (const auto& f : info.FramesAt(pcs[i])) {
      got.push_back(f.line == 0 || f.file.empty() ? "" : f.file + ":" + std::to_string(f.line));
    }
    if (got.empty()) got.emplace_back();  // addr2line's "??:0"
    inlined += got.size() > 1;
    auto agrees = [&got](std::vector<std::string> places) {
      auto line_of = [](const std::string& place) { return place.substr(place.rfind(':') + 1); };
      if (!places.empty() && !got[0].empty() && !places[0].empty() &&
          line_of(got[0]) == line_of(places[0])) {
        places[0] = got[0];
      }
      return places == got;
    };
    if (agrees(expected[i])) continue;
    // Asked about many addresses at once, addr2line now and then forgets
    // one that it knows when asked alone (asked only while few differ).
    if (differ < 5) {
      const auto alone = ask({pcs[i]});
      if (alone.size() == 1 && agrees(alone[0])) continue;
    }
    if (differ++ < 5) {
      ADD_FAILURE() << "at 0x" << std::hex << pcs[i] << ": " << ::testing::PrintToString(got)
                    << " where addr2line says " << ::testing::PrintToString(expected[i]);
    }
  }
  EXPECT_EQ(differ, 0u);
#ifdef __OPTIMIZE__
  EXPECT_GT(inlined, pcs.size() / 20);  // the sample holds inlined calls
#endif
}

// Little-endian bytes for hand-made debugging sections.
struct Bytes {
  std::vector<uint8_t> data;
  Bytes& Fixed(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& Uleb(uint64_t v) {
    do {
      data.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
    return *this;
  }
  Bytes& Text(std::string_view s) {
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
    return *this;
  }
};

// A unit whose address is 0 (as a compiler writes it for a unit of several
// sections) gives its ranges, and its functions' split hot and cold parts,
// as offsets from that 0; no .debug_aranges lists it.
TEST(SymbolizerTest, RangesRelativeToAUnitAddressOfZero) {
  Bytes abbrev;
  abbrev.Uleb(1).Uleb(0x11).Fixed(1, 1);               // compile unit, with children:
  abbrev.Uleb(0x11).Uleb(0x01).Uleb(0x55).Uleb(0x17);  // low_pc addr, ranges sec_offset
  abbrev.Uleb(0).Uleb(0);
  abbrev.Uleb(2).Uleb(0x2e).Fixed(0, 1);               // subprogram, no children:
  abbrev.Uleb(0x03).Uleb(0x08).Uleb(0x55).Uleb(0x17);  // name string, ranges sec_offset
  abbrev.Uleb(0).Uleb(0).Uleb(0);

  // Range lists after their 12-byte header: the unit's, then the function's
  // two parts; each an offset pair or two (kind 4), then the end (0).
  Bytes rnglists;
  rnglists.Fixed(0, 4).Fixed(5, 2).Fixed(8, 1).Fixed(0, 1).Fixed(0, 4);
  const uint64_t unit_ranges = rnglists.data.size();
  rnglists.Fixed(4, 1).Uleb(0x1000).Uleb(0x1100).Fixed(0, 1);
  const uint64_t function_ranges = rnglists.data.size();
  rnglists.Fixed(4, 1).Uleb(0x1010).Uleb(0x1020).Fixed(4, 1).Uleb(0x1080).Uleb(0x1090).Fixed(0, 1);
  const auto length = static_cast<uint32_t>(rnglists.data.size() - 4);
  std::memcpy(rnglists.data.data(), &length, 4);

  Bytes info;
  info.Fixed(0, 4).Fixed(5, 2).Fixed(1, 1).Fixed(8, 1).Fixed(0, 4);  // version 5, compile unit
  info.Uleb(1).Fixed(0, 8).Fixed(unit_ranges, 4);
  info.Uleb(2).Text("SplitFunction").Fixed(function_ranges, 4);
  info.Uleb(0);
  const auto info_length = static_cast<uint32_t>(info.data.size() - 4);
  std::memcpy(info.data.data(), &info_length, 4);

  DwarfSections sections;
  sections.info = info.data;
  sections.abbrev = abbrev.data;
  sections.rnglists = rnglists.data;
  DebugInfo debug(sections);
  struct Case {
    uint64_t pc;
    size_t frames;  // 0: no unit holds it
    const char* function;
  };
  for (const Case& c : {Case{0x1015, 1, "SplitFunction"}, Case{0x1085, 1, "SplitFunction"},
                        Case{0x1050, 1, ""}, Case{0x1100, 0, ""}, Case{0x15, 0, ""}}) {
    SCOPED_TRACE(c.pc);
    const auto frames = debug.FramesAt(c.pc);
    ASSERT_EQ(frames.size(), c.frames);
    if (c.frames > 0) {
      EXPECT_EQ(frames[0].function, c.function);
    }
  }
}

// A copy of `bytes` that ends where an unreadable page begins, so that a
// read past its end faults at once.
class Guarded {
 public:
  explicit Guarded(std::string_view bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (bytes.size() + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base_ + size_ - page, page, PROT_NONE);
    data_ = base_ + size_ - page - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    span_ = {data_, bytes.size()};
  }
  ~Guarded() { ::munmap(base_, size_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  std::span<const uint8_t> span() const { return span_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::span<const uint8_t> span_;
};

// Damaged debugging information gives fewer frames, never a crash, a hang
// or a read outside its sections: bytes of the fixture's debugging sections
// are overwritten, a few hundred at a time, each section is put before an
// unreadable page, and code addresses all over the program are looked up.
TEST(SymbolizerTest, DamagedDebuggingInformationIsReadSafely) {
  const std::string original = logtest::ReadFile(FIXTURE_DWARF5);
  ASSERT_GT(original.size(), sizeof(Elf64_Ehdr));
  std::map<std::string, std::pair<uint64_t, uint64_t>> debug;  // offset, size
  uint64_t text_begin = 0, text_end = 0;
  for (const auto& [name, s] : Sections(original)) {
    if (name.starts_with(".debug_")) debug[name] = {s.sh_offset, s.sh_size};
    if (name == ".text") {
      text_begin = s.sh_addr;
      text_end = s.sh_addr + s.sh_size;
    }
  }
  ASSERT_TRUE(debug.contains(".debug_info"));
  ASSERT_LT(text_begin, text_end);

  uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  size_t frames = 0;
  for (int round = 0; round < 8; ++round) {
    std::string damaged = original;
    for (int i = 0; i < 300; ++i) {
      auto it = std::next(debug.begin(), static_cast<long>(next() % debug.size()));
      const auto [offset, size] = it->second;
      if (size > 0) damaged[offset + (next() >> 11) % size] = static_cast<char>(next() >> 56);
    }
    std::vector<std::unique_ptr<Guarded>> copies;
    auto section = [&](const std::string& name) -> std::span<const uint8_t> {
      auto it = debug.find(name);
      if (it == debug.end()) return {};
      const auto [offset, size] = it->second;
      copies.push_back(std::make_unique<Guarded>(std::string_view(damaged).substr(offset, size)));
      return copies.back()->span();
    };
    DwarfSections s;
    s.info = section(".debug_info");
    s.abbrev = section(".debug_abbrev");
    s.str = section(".debug_str");
    s.line_str = section(".debug_line_str");
    s.line = section(".debug_line");
    s.aranges = section(".debug_aranges");
    s.ranges = section(".debug_ranges");
    s.rnglists = section(".debug_rnglists");
    s.addr = section(".debug_addr");
    s.str_offsets = section(".debug_str_offsets");
    DebugInfo info(s);
    const uint64_t step = (text_end - text_begin) / 200 + 1;
    for (uint64_t pc = text_begin; pc < text_end; pc += step) frames += info.FramesAt(pc).size();
  }
  // Something was still read: the damage is not all there is.
  EXPECT_GT(frames, 0u);
}

}  // namespace
