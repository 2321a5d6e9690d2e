// JSON documents read into Nodes through Boost.JSON's parser with a handler of
// our own, which keeps every member in document order and notes positions.
#include "shared/config/internal/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "shared/config/internal/formats.h"

namespace shared::config::internal {
namespace {

using Type = Node::Type;

// The handler's calls come in document order, so a cursor that steps over
// each token as it is reported stays on the text; the parser has checked that
// text, so stepping over it needs no checks. Values start in document order
// too, so one more cursor counts the lines up to each of them.
class Builder {
 public:
  // The names the JSON parser asks its handler for.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  // NOLINTEND(readability-identifier-naming)

  Builder(std::string_view input, bool with_offsets) : input_(input), with_offsets_(with_offsets) {}

  Node root;
  Where root_where;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    Open(Node::List());
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    Open(Node::Map());
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, text_, text_started_, text_offset_);
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, text_, text_started_, text_offset_);
    text_started_ = false;
    Scalar(Node::String(std::move(text_)), text_offset_);
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, key_, key_started_, key_offset_);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, key_, key_started_, key_offset_);
    key_started_ = false;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) {
    NumberStart();
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code&) {
    Scalar(Node::Int(i), NumberStart());
    number_started_ = false;
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
    // Beyond int64 a number is a floating-point one, as a generic value takes it.
    Scalar(u <= uint64_t(INT64_MAX) ? Node::Int(static_cast<int64_t>(u))
                                    : Node::Double(static_cast<double>(u)),
           NumberStart());
    number_started_ = false;
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    Scalar(Node::Double(d), NumberStart());
    number_started_ = false;
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    const size_t at = Skip();
    pos_ = at + (b ? 4 : 5);
    Scalar(Node::Bool(b), at);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    const size_t at = Skip();
    pos_ = at + 4;
    Scalar(Node{}, at);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Steps over what lies between tokens.
  size_t Skip() {
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ',' && c != ':') break;
      ++pos_;
    }
    return pos_;
  }

  // A piece of a string or key; the first one places it at its opening quote
  // and steps over the whole string, escapes included.
  void Piece(boost::json::string_view s, std::string& text, bool& started, size_t& offset) {
    if (!started) {
      started = true;
      offset = Skip();
      size_t i = offset + 1;
      while (i < input_.size() && input_[i] != '"') i += input_[i] == '\\' ? 2 : 1;
      pos_ = i + 1;
    }
    text.append(s.data(), s.size());
  }

  size_t NumberStart() {
    if (!number_started_) {
      number_started_ = true;
      number_offset_ = Skip();
      size_t i = number_offset_;
      while (i < input_.size() &&
             std::string_view("+-0123456789.eE").find(input_[i]) != std::string_view::npos) {
        ++i;
      }
      pos_ = i;
    }
    return number_offset_;
  }

  // The line and byte column of the value starting at `offset`.
  void Place(Node& node, size_t offset) {
    for (; scanned_ < offset; ++scanned_) {
      if (input_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    node.line = line_;
    node.column = static_cast<uint32_t>(offset - line_start_ + 1);
  }

  // A container keeps the key that names it until it closes.
  struct Frame {
    Node node;
    Where where;
    std::string key;
    size_t key_offset;
  };

  void Open(Node node) {
    const size_t at = Skip();
    pos_ = at + 1;
    Place(node, at);
    stack_.push_back({std::move(node), Where{at, {}}, std::move(key_), key_offset_});
    key_.clear();
  }

  void Close() {
    pos_ = Skip() + 1;
    Frame open = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(open.key);
    key_offset_ = open.key_offset;
    Add(std::move(open.node), open.where.offset, std::move(open.where.children));
  }

  void Scalar(Node node, size_t offset) {
    Place(node, offset);
    Add(std::move(node), offset, {});
  }

  void Add(Node node, size_t offset, std::vector<Where> children) {
    if (stack_.empty()) {
      root = std::move(node);
      root_where = Where{offset, std::move(children)};
      return;
    }
    Frame& parent = stack_.back();
    if (parent.node.type == Type::kMap) {
      parent.node.map.emplace_back(std::move(key_), std::move(node));
      key_.clear();
      if (with_offsets_) parent.where.children.push_back(Where{key_offset_, std::move(children)});
    } else {
      parent.node.list.push_back(std::move(node));
      if (with_offsets_) parent.where.children.push_back(Where{offset, std::move(children)});
    }
  }

  std::string_view input_;
  bool with_offsets_;
  size_t pos_ = 0;  // the cursor: just past the last token reported
  std::vector<Frame> stack_;
  std::string key_, text_;
  bool key_started_ = false, text_started_ = false, number_started_ = false;
  size_t key_offset_ = 0, text_offset_ = 0, number_offset_ = 0;
  size_t scanned_ = 0;  // the line cursor: lines are counted up to here
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

JsonRead ParseJson(std::string_view data, bool with_offsets) {
  JsonRead out;
  try {
    boost::json::basic_parser<Builder> parser(boost::json::parse_options{}, data, with_offsets);
    boost::system::error_code ec;
    out.used = parser.write_some(false, data.data(), data.size(), ec);
    if (!ec && out.used < data.size()) ec = boost::json::error::extra_data;
    if (ec) {
      out.error = ec.message();
      return out;
    }
    out.root = std::move(parser.handler().root);
    out.root_where = std::move(parser.handler().root_where);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

commons::Result<Node> ReadJson(std::string_view data) {
  JsonRead read = ParseJson(data, false);
  if (!read.error.empty()) return commons::Fail(read.error);
  return std::move(read.root);
}

}  // namespace shared::config::internal
