/*
 * Tunes glibc's allocator for the whole process with `mallopt`, and trims its free memory on
 * request with `malloc_trim`.
 */
#include "base/heap.h"

#include <malloc.h>

#include <cstddef>

namespace halvesta::base {

void use_one_heap() {
  constexpr std::size_t kKept = 64 << 20;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, kKept);
  mallopt(M_TOP_PAD, kKept);
}

void give_back_free_heap() { malloc_trim(0); }

}  // namespace halvesta::base
