// Formatting and counting check findings.
#include "probectl/findings.h"

#include <fmt/format.h>

namespace probectl {

std::string FormatFinding(const Finding& f) {
  std::string line = f.where;
  if (f.at) line += fmt::format(":{}:{}", f.at->line, f.at->column);
  line += ": ";
  if (f.severity == Severity::kError) line += "error: ";
  if (f.severity == Severity::kWarning) line += "warning: ";
  line += f.message;
  return line;
}

void Findings::Add(Finding f) {
  // A repeat leaves before the counters are touched, so the totals count distinct lines and all_
  // keeps the order of first appearance.
  if (!lines_.insert(FormatFinding(f)).second) return;
  if (f.severity == Severity::kError) ++errors_;
  if (f.severity == Severity::kWarning) ++warnings_;
  all_.push_back(std::move(f));
}

void Findings::Error(std::string where, std::optional<shared::config::TextPosition> at,
                     std::string message) {
  Add(Finding{Severity::kError, std::move(where), at, std::move(message)});
}

void Findings::Warning(std::string where, std::optional<shared::config::TextPosition> at,
                       std::string message) {
  Add(Finding{Severity::kWarning, std::move(where), at, std::move(message)});
}

void Findings::Note(std::string where, std::string message) {
  Add(Finding{Severity::kNote, std::move(where), std::nullopt, std::move(message)});
}

void Findings::Print(std::FILE* out) const {
  for (const Finding& f : all_) std::fprintf(out, "%s\n", FormatFinding(f).c_str());
  // Zero takes the plural like any number but one: "1 error, 0 warnings".
  const auto count = [](int n, const char* what) {
    return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
  };
  std::fprintf(out, "%s, %s\n", count(errors_, "error").c_str(),
               count(warnings_, "warning").c_str());
}

}  // namespace probectl
