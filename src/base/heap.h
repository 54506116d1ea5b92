#pragma once
// The process's heap after a large piece of work: what the work freed is handed back to the system.

namespace halvesta::base {

// Returns the heap's free pages to the system (the allocator keeps what it frees between blocks
// still in use, and a long job leaves hundreds of MiB so). Blocks still in use stay where they
// are; safe to call from any thread at any time, it only takes the allocator's locks.
void give_back_free_heap();

}  // namespace halvesta::base
