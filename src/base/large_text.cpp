#include "base/large_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace halvesta::base {

void reserve_large(std::string& text, std::size_t size) {
  // Below this a block comes from the heap, whose kept memory is marked already.
  constexpr std::size_t kLarge = 8 << 20;
  const bool grows = size > text.capacity();
  text.reserve(size);
  if (!grows || text.capacity() < kLarge) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  // Whole pages within the block only; a refusal (a system without them) leaves the usual pages.
  const std::uintptr_t from = (start + page - 1) & ~(page - 1);
  const std::uintptr_t to = (start + text.capacity()) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace halvesta::base
