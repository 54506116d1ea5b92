#pragma once
// Room for a text of megabytes, as a reply of a large project needs. Blocks past the heap's own
// limit (32 MiB, see base::use_one_heap) are mapped afresh on each allocation, so every call
// that writes such a reply faults in each 4 KiB page of it alone again: on a virtual machine a
// 50 MB reply took a quarter of a second that way before a byte of it was sent.
#include <cstddef>
#include <string>

namespace halvesta::base {

// Reserves room for `size` bytes in `text`. When that takes a new block of megabytes, its pages
// are marked for transparent huge pages before anything is written there, so the system faults
// them in 2 MiB at a time where it allows that ("madvise" or "always"); elsewhere it changes
// nothing. The text's bytes stay as they were.
void reserve_large(std::string& text, std::size_t size);

}  // namespace halvesta::base
