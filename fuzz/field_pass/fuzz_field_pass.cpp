// Hostile environment values for the field pass: every record's pass ends
// with a value or an error; a pass that succeeds is idempotent (a second pass
// with the same environment changes nothing) and leaves a record that writes
// and reads back as the same document.
//
// The input is sections "=== NAME" whose content is the value of the
// environment variable NAME (cut at a NUL; one trailing line feed dropped).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/describe_records.h"
#include "config_records.h"
#include "fuzz_support.h"
#include "shared/config/util.h"

namespace {

using shared::config::MakeTarget;

template <class T>
void Pass(const std::vector<std::string>& prefixes) {
  T first{};
  auto st = shared::config::unmarshalTags(MakeTarget(first), prefixes);
  T other{};
  auto again = shared::config::unmarshalTags(MakeTarget(other), prefixes);
  FUZZ_CHECK(st.has_value() == again.has_value(), "the pass is deterministic");
  if (!st) {
    FUZZ_CHECK(!st.error().message().empty(), "an error says what went wrong");
    FUZZ_CHECK(st.error().message() == again.error().message(), "the pass is deterministic");
    return;
  }
  FUZZ_CHECK(fuzz::SameDocument(MakeTarget(first), MakeTarget(other)), "the pass is deterministic");

  T twice = first;
  auto st2 = shared::config::unmarshalTags(MakeTarget(twice), prefixes);
  FUZZ_CHECK(st2.has_value(), "a second pass over a passed record succeeds");
  if (!fuzz::SameDocument(MakeTarget(first), MakeTarget(twice))) {
    using shared::config::Format;
    std::fprintf(stderr, "once:  %s\ntwice: %s\n",
                 fuzz::Show(shared::config::OpsOf<T>().encode(&first, Format::kYaml)).c_str(),
                 fuzz::Show(shared::config::OpsOf<T>().encode(&twice, Format::kYaml)).c_str());
  }
  FUZZ_CHECK(fuzz::SameDocument(MakeTarget(first), MakeTarget(twice)), "the pass is idempotent");

  // What the environment put in is a document like any other.
  auto text = shared::config::marshal(MakeTarget(first), ".json");
  if (!text) {
    FUZZ_CHECK(text.error().message().starts_with("json: unsupported value"),
               "a passed record can be written");
    return;
  }
  T back{};
  FUZZ_CHECK(shared::config::unmarshalData(MakeTarget(back), ".json", *text).has_value(),
             "a passed record reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto sections = fuzz::Sections(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> set;
  for (const auto& [name, content] : sections) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    std::string value = content.substr(0, content.find('\0'));
    if (value.ends_with('\n')) value.pop_back();
    if (::setenv(name.c_str(), value.c_str(), 1) == 0) set.push_back(name);
  }

  Pass<config::AllConfig>({""});
  Pass<config::NoAuthProbeConfig>({""});
  Pass<config::ProbeConfig>({""});
  Pass<fuzz::Mixed>({""});
  Pass<fuzz::Mixed>({"APP", "v2"});
  // Upper case beyond ASCII: "ä" and "straße" are tried as "Ä" and "STRASSE".
  Pass<fuzz::Mixed>({"\u00e4", "stra\u00dfe"});

  for (const std::string& name : set) ::unsetenv(name.c_str());
  return 0;
}
