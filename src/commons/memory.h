// Giving memory back once a large buffer is no longer needed. glibc keeps
// freed heap memory for reuse, and raises its mmap threshold after large
// frees, so a buffer that is merely freed may stay resident. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace commons {

// Frees `buffer` (leaving it empty) when its capacity passes `keep`; after a
// buffer of a mebibyte or more, the allocator's free memory goes back to the
// system too. True when it freed.
bool ReleaseLarge(std::string& buffer, std::size_t keep);

// Returns the allocator's free memory to the system.
void TrimHeap();

}  // namespace commons
