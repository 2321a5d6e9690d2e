// Server addresses joined with endpoint paths, and configuration paths
// expanded and cleaned. Join gives a URL or an error; a joined URL keeps the
// base's scheme, authority, query and fragment, has a clean path, reads back
// as a URL with the parts the join kept, and joining in two steps equals
// joining at once. Expanded paths
// are absolute and clean, and expanding them again changes nothing.
//
// The input is lines: the base URL, the suffix, a second suffix, a path to
// expand, and the values of HOME and of FUZZ_DIR (which "$FUZZ_DIR/..."
// expands).
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commons/path.h"
#include "fuzz_support.h"
#include "shared/config/util.h"
#include "util/url/url.h"

namespace {

std::vector<std::string> Lines(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    const size_t eol = in.find('\n');
    if (eol == std::string_view::npos) break;
    out.emplace_back(in.substr(0, eol));
    in.remove_prefix(eol + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

// Letters, digits, "-._~" and "/": text that needs no escaping in a path.
bool Plain(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool CleanSegments(std::string_view path) {
  if (path.ends_with('/') && path != "/") return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t start = path.starts_with('/') ? 1 : 0;
  bool rooted = start == 1;
  bool leading = true;  // ".." may only lead a relative path
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == ".") return false;
    if (seg == "..") {
      if (rooted || !leading) return false;
    } else {
      leading = false;
    }
    start = end + 1;
  }
  return true;
}

// After an authority an empty path and "/" name the same resource; a join
// that ends at the root keeps whichever the base had.
bool SameUrl(const std::string& x, const std::string& y) {
  const auto root = [](const std::string& s) {
    auto u = boost::urls::parse_uri_reference(s);
    if (!u || !u->has_authority() || u->encoded_path() != "/") return s;
    boost::urls::url v(*u);
    v.set_encoded_path("");
    return std::string(v.buffer());
  };
  return root(x) == root(y);
}

void CheckJoin(const std::string& base, const std::string& a, const std::string& b) {
  auto joined = util::url::Join(base, a);
  if (!joined) {
    FUZZ_CHECK(!joined.error().message().empty(), "an error says what went wrong");
    return;
  }
  auto before = boost::urls::parse_uri_reference(base);
  auto after = boost::urls::parse_uri_reference(*joined);
  FUZZ_CHECK(after.has_value(), "a joined URL reads back as a URL");
  FUZZ_CHECK(before.has_value(), "a base that joins is a URL");
  FUZZ_CHECK(before->scheme() == after->scheme() &&
                 before->encoded_authority() == after->encoded_authority() &&
                 before->has_authority() == after->has_authority() &&
                 before->encoded_query() == after->encoded_query() &&
                 before->has_query() == after->has_query() &&
                 before->encoded_fragment() == after->encoded_fragment() &&
                 before->has_fragment() == after->has_fragment(),
             "a join changes only the path");
  FUZZ_CHECK(CleanSegments(after->encoded_path()), "a joined path is clean");
  auto parts = util::url::JoinUrl(base, a);
  auto read_back = util::url::Parse(*joined);
  FUZZ_CHECK(parts && read_back && *parts == *read_back,
             "the parts a join keeps are those of its text read back");
  auto same = util::url::Join(*joined, "");
  FUZZ_CHECK(same && *same == *joined, "joining nothing to a joined URL keeps it");
  if (!Plain(a) || !Plain(b) || a.empty() || b.empty()) return;
  // An empty path takes a rooted suffix as it is ("" and "/x" give "/x").
  if (after->encoded_path().empty() && b.starts_with('/')) return;
  auto stepwise = util::url::Join(*joined, b);
  auto at_once = util::url::Join(base, a + "/" + b);
  FUZZ_CHECK(stepwise && at_once && SameUrl(*stepwise, *at_once),
             "joining in two steps equals joining at once");
}

void CheckPath(const std::string& path) {
  const std::string clean = commons::CleanPath(path);
  FUZZ_CHECK(commons::CleanPath(clean) == clean, "a clean path stays clean");
  FUZZ_CHECK(clean == "." || CleanSegments(clean), "a cleaned path has no empty or dot segments");
  FUZZ_CHECK(commons::CleanSegments(clean) == (clean == "." ? "" : clean),
             "cleaning paths and segments agree");
  auto abs = shared::config::ABSPathify(path);
  if (!abs) return;  // only when the working directory is gone
  FUZZ_CHECK(abs->starts_with('/'), "an expanded path is absolute");
  FUZZ_CHECK(commons::CleanPath(*abs) == *abs, "an expanded path is clean");
  auto again = shared::config::ABSPathify(*abs);
  FUZZ_CHECK(again && *again == *abs, "expanding an expanded path changes nothing");
  if (!path.empty()) {
    FUZZ_CHECK(commons::JoinPath(path, "x") == commons::CleanPath(path + "/x"),
               "joining paths is cleaning them joined");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string_view::npos) return 0;  // no such text in a URL or a path
  const auto l = Lines(in, 6);
  ::setenv("HOME", l[4].c_str(), 1);
  ::setenv("FUZZ_DIR", l[5].c_str(), 1);
  CheckJoin(l[0], l[1], l[2]);
  CheckPath(l[3]);
  return 0;
}
