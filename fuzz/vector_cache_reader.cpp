// The semantic index file of the vector cache, which arrives from disk: its text read and
// verified as the loader does (within the file limit). An index that reads is valid, and writes
// back to an envelope that reads again to the same index.
#include <cstdlib>

#include "fuzz_input.h"
#include "knowledge/semantic_index.h"

using namespace halvesta;
using namespace halvesta::agent::knowledge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > semantic_index::kMaxFileBytes) return 0;
  semantic_index::Index index;
  try {
    index = semantic_index::read_text(fuzz::text_of(data, size));
  } catch (const semantic_index::IoError& e) {
    if (e.kind() != semantic_index::IoKind::InvalidData) std::abort();
    return 0;
  }
  if (!semantic_index::valid(index)) std::abort();
  const std::string written = semantic_index::envelope_text(index);
  const semantic_index::Index again = semantic_index::read_text(written);
  if (semantic_index::envelope_text(again) != written || !(again.profile == index.profile)) std::abort();
  return 0;
}
