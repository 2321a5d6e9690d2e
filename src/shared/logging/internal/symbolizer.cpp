// Naming code addresses: the loaded object that holds each one, its debugging
// information for the function, inlined calls, file and line, and its symbol
// tables for the function's name.
#include "shared/logging/internal/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "shared/logging/internal/dwarf_format.h"
#include "shared/logging/internal/dwarf_info.h"
#include "shared/logging/internal/elf_image.h"

namespace shared::logging::internal {
namespace {

// Past this many addresses the remembered ones are forgotten at once: a
// stack has at most a few dozen, and an agent logs from few places.
constexpr size_t kMaxKnown = 512;

std::string Demangle(std::string_view name) {
  if (name.empty()) return {};
  std::string raw(name);
  int status = 0;
  char* plain = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
  if (plain == nullptr) return raw;
  std::string out(plain);
  std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's own buffer
  return out;
}

}  // namespace

struct Symbolizer::Module {
  uintptr_t bias = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // loaded, [begin, end)
  std::string path;
  // Opened at the first address in the module.
  bool opened = false;
  std::optional<ElfImage> image;
  std::optional<DebugInfo> image_info;
  // The separate debugging file, looked for only when the object lacks a
  // symbol table or debugging information of its own.
  bool debug_looked_for = false;
  std::optional<ElfImage> debug;
  std::optional<DebugInfo> debug_info;

  const ElfImage* Debug(const std::string& root) {
    if (!debug_looked_for) {
      debug_looked_for = true;
      const std::string id = image ? image->BuildId() : std::string();
      if (id.size() > 2) {
        debug =
            ElfImage::Open(root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug");
      }
      if (debug) debug_info.emplace(DwarfSections::Of(*debug));
    }
    return debug ? &*debug : nullptr;
  }
};

Symbolizer::Symbolizer(SymbolizerOptions options) : options_(std::move(options)) {}

Symbolizer::~Symbolizer() = default;

Symbolizer::Module* Symbolizer::ModuleOf(uintptr_t pc) {
  if (!modules_read_) {
    modules_read_ = true;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto module = std::make_unique<Module>();
          module->bias = info->dlpi_addr;
          // The program itself comes without a name.
          const char* name = info->dlpi_name;
          module->path = name != nullptr && name[0] != '\0' ? name : "/proc/self/exe";
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            module->segments.emplace_back(begin, begin + ph.p_memsz);
          }
          static_cast<std::vector<std::unique_ptr<Module>>*>(data)->push_back(std::move(module));
          return 0;
        },
        &modules_);
  }
  for (const auto& module : modules_) {
    for (const auto& [begin, end] : module->segments) {
      if (begin <= pc && pc < end) return module.get();
    }
  }
  return nullptr;
}

std::vector<Frame> Symbolizer::Look(uintptr_t pc) {
  std::vector<SourceFrame> found;
  // The name of the function that holds the code, as the dynamic symbols
  // give it, else a symbol table; inlined functions have only their
  // debugging information's names.
  std::string holder;
  Dl_info dl{};
  // The address is this process's own code.
  if (::dladdr(reinterpret_cast<void*>(pc), &dl) != 0 &&  // NOLINT(performance-no-int-to-ptr)
      dl.dli_sname != nullptr) {
    holder = dl.dli_sname;
  }
  if (Module* module = ModuleOf(pc)) {
    if (!module->opened) {
      module->opened = true;
      module->image = ElfImage::Open(module->path);
      if (module->image) module->image_info.emplace(DwarfSections::Of(*module->image));
    }
    const uint64_t address = pc - module->bias;
    const ElfImage* own = module->image ? &*module->image : nullptr;
    if (own != nullptr) {
      found = module->image_info->FramesAt(address);
      if (holder.empty()) holder = own->FunctionAt(address);
    }
    if (own != nullptr && (found.empty() || holder.empty())) {
      if (const ElfImage* debug = module->Debug(options_.debug_root)) {
        if (found.empty()) found = module->debug_info->FramesAt(address);
        if (holder.empty()) holder = debug->FunctionAt(address);
      }
    }
  }
  if (found.empty()) found.emplace_back();
  if (!holder.empty()) found.back().function = std::move(holder);

  std::vector<Frame> frames;
  frames.reserve(found.size());
  for (SourceFrame& f : found) {
    frames.push_back(Frame{Demangle(f.function), std::move(f.file), f.line});
  }
  return frames;
}

const std::vector<Frame>& Symbolizer::Frames(uintptr_t pc) {
  if (auto it = known_.find(pc); it != known_.end()) return it->second;
  if (known_.size() >= kMaxKnown) known_.clear();
  return known_.emplace(pc, Look(pc)).first->second;
}

void Symbolizer::Release() {
  for (const auto& module : modules_) {
    if (module->image) module->image->Release();
    if (module->debug) module->debug->Release();
  }
}

}  // namespace shared::logging::internal
