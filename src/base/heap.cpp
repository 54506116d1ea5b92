#include "base/heap.h"

#include <malloc.h>

namespace halvesta::base {

void give_back_free_heap() { malloc_trim(0); }

}  // namespace halvesta::base
