#pragma once
// The process's heap: how it is set up at a start, and what a large piece of work freed handed
// back to the system after it.

namespace halvesta::base {

// Makes every thread allocate from the process's one heap. glibc otherwise gives each thread
// that allocates its own heap arena and hands freed pages of it back, so the large commands the
// async runtime runs on its pool threads each started on fresh pages (page faults and copies of
// growing strings took a quarter of a large edit's time). The heap also keeps up to 64 MiB of
// freed memory for the next command instead of giving it back after each one (the ceiling glibc's
// own adjustment reaches once a 32 MiB block was freed): a command whose reply runs to megabytes
// otherwise faults every page of its buffers in again on each call. The heap's memory has the
// usual pages: marked for 2 MiB pages, the first whole read of a project of 50,000 photos after a
// start spent about a third of its time in the system's making of those pages, a quarter of the
// first edit's time.
// Called first in `main`, before any thread starts.
void use_one_heap();

// Returns the heap's free pages to the system (the allocator keeps what it frees between blocks
// still in use, and a long job leaves hundreds of MiB so). Blocks still in use stay where they
// are; safe to call from any thread at any time, it only takes the allocator's locks.
void give_back_free_heap();

}  // namespace halvesta::base
