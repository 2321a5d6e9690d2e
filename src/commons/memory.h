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

// Makes every allocation of 256 KiB or more a mapping of its own, returned
// to the system when freed. glibc would otherwise raise that bound after the
// first large free, up to 32 MiB, and serve later large buffers from a heap
// that a reader thread's arena does not give back even when trimmed. For
// the entry point, before any thread starts.
void SeparateLargeAllocations();

// Serves every thread from the one main heap. The agent's threads wait
// nearly all the time, so they would not contend for it; an arena of its own
// per thread costs each some resident pages, and memory one thread frees in
// its arena is of no use to the others. For the entry point, before any
// thread starts.
void UseOneHeap();

}  // namespace commons
