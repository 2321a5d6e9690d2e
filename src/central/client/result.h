// Ready-made call result targets.
#pragma once

#include <string>
#include <string_view>

#include "central/client/client.h"

namespace central::client {

// Keeps the result's JSON text as it came.
class RawResult final : public ResultTarget {
 public:
  commons::Status Decode(std::string_view json) override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Reads a result that is a JSON string.
class TextResult final : public ResultTarget {
 public:
  commons::Status Decode(std::string_view json) override;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

}  // namespace central::client
