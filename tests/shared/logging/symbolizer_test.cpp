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
  for (int round = 0; round < 12; ++round) {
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
    for (uint64_t pc = text_begin; pc < text_end; pc += 61) frames += info.FramesAt(pc).size();
  }
  // Something was still read: the damage is not all there is.
  EXPECT_GT(frames, 0u);
}

}  // namespace
