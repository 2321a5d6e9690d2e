// Telling whether a standard stream is the journal, and marking the lines
// written to it with their syslog priority. systemd sets JOURNAL_STREAM to
// "DEVICE:INODE" of the stream it connects to the journal; a stream that
// matches takes a "<N>" in front of every line, which the journal strips
// and keeps as the line's priority. Nothing here keeps state; any thread may
// call it.
#pragma once

#include <string>
#include <string_view>

namespace commons {

// Syslog priorities, as the "<N>" line prefix writes them.
inline constexpr std::string_view kPriorityCritical = "<2>";
inline constexpr std::string_view kPriorityError = "<3>";
inline constexpr std::string_view kPriorityWarning = "<4>";
inline constexpr std::string_view kPriorityInfo = "<6>";
inline constexpr std::string_view kPriorityDebug = "<7>";

// True when JOURNAL_STREAM names the device and inode of `fd`. A missing,
// malformed or different value, or a descriptor whose status cannot be read,
// is false.
bool IsJournalStream(int fd);

// Appends `text` to `out` with `prefix` at the start of every line: before
// the first byte when `at_line_start`, and after every line feed that more
// bytes follow. `at_line_start` tells on return whether `text` ended a line,
// so that the next piece of the same stream goes on where this one stopped.
void AppendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix,
                         bool& at_line_start);

// `text` as it goes to `fd`: every line prefixed with `prefix` when `fd` is
// the journal, else unchanged.
std::string ForStream(int fd, std::string_view text, std::string_view prefix);

// Writes `text` and a line feed to standard error in one piece, marked
// critical where standard error is the journal: for a start or a run that
// cannot go on.
void WriteCriticalLine(std::string_view text);

}  // namespace commons
