// The edge of a thread's work (main's too): whatever the work throws stops
// there and becomes an Error, so that no exception ends the process through
// std::terminate. Any thread.
#pragma once

#include <exception>
#include <utility>

#include "commons/error.h"

namespace commons {

// The error an escaped exception becomes: ErrOutOfMemory() for
// std::bad_alloc, otherwise "unexpected error: " and its what() (just
// "unexpected error" for what is no std::exception). Never throws: when the
// text cannot be made, ErrOutOfMemory().
Error EscapedError(const std::exception_ptr& escaped) noexcept;

// Runs `work()`. An exception that leaves it is caught and `report` is
// called once with the error it became; an exception from `report` itself
// is dropped. Returns that error, or success when `work` returned.
template <class Work, class Report>
Status AtEdge(Work&& work, Report&& report) noexcept {
  // Made before the work, so that reporting a failed allocation needs none.
  Error error = ErrOutOfMemory();
  try {
    std::forward<Work>(work)();
    return {};
  } catch (...) {
    error = EscapedError(std::current_exception());
  }
  try {
    std::forward<Report>(report)(error);
  } catch (...) {
  }
  return std::unexpected<Error>(error);
}

}  // namespace commons
