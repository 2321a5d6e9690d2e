// The lines probectl check prints: one problem each, placed in a file (with
// line and column where they are known), in the environment or in the dial.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/config/positions.h"

namespace probectl {

enum class Severity { kError, kWarning, kNote };

struct Finding {
  Severity severity = Severity::kError;
  std::string where;  // a file's path, "environment" or "dial"
  std::optional<shared::config::TextPosition> at;
  std::string message;
};

// "where:line:column: error: message", or "where: warning: message" without
// a position; notes carry no severity word.
std::string FormatFinding(const Finding& f);

// Collects findings in the order they are made, each printed once.
class Findings {
 public:
  void Add(Finding f);
  void Error(std::string where, std::optional<shared::config::TextPosition> at,
             std::string message);
  void Warning(std::string where, std::optional<shared::config::TextPosition> at,
               std::string message);
  void Note(std::string where, std::string message);

  int errors() const { return errors_; }
  int warnings() const { return warnings_; }
  const std::vector<Finding>& all() const { return all_; }

  // Every line, then "N errors, M warnings".
  void Print(std::FILE* out) const;

 private:
  std::vector<Finding> all_;
  std::set<std::string> lines_;
  int errors_ = 0, warnings_ = 0;
};

}  // namespace probectl
