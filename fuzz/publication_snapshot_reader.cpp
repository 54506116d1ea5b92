// What the publication engine reads back from its own tables, which a restored backup or another
// program may have written: the layout snapshot (read strictly, then as a stored version with its
// digest and layout checks), and the stored receipt. The first byte picks the reader, the rest
// is the stored text. What reads writes back to a text that reads again to the same record.
#include <cstdlib>

#include "base/digest.h"
#include "fuzz_input.h"
#include "publishing/publication_commands.h"
#include "publishing/publication_versions.h"
#include "store/json_text.h"

using namespace halvesta;

namespace {

void snapshot(std::string_view text) {
  publishing::PublicationLayout layout;
  if (!fuzz::reads([&] { layout = publishing::read_layout_snapshot(text); })) return;
  const std::string written = json::write(publishing::to_json(layout));
  publishing::PublicationLayout again;
  if (!fuzz::reads([&] { again = publishing::read_layout_snapshot(written); }) || !(again == layout)) std::abort();
  // As a stored version: the digest its writer keeps beside it, and the ids the snapshot names.
  const std::string digest = base::sha256_hex(store::encode(json::parse(text)));
  fuzz::reads([&] {
    if (!(publishing::read_version_snapshot(text, digest, layout.publication.project_id, layout.publication.id) ==
          layout))
      std::abort();
  });
}

void receipt(std::string_view text) {
  publishing::PublicationReceipt receipt;
  if (!fuzz::reads([&] { receipt = publishing::read_publication_receipt(text); })) return;
  const std::string written = store::encode(publishing::to_json(receipt));
  publishing::PublicationReceipt again;
  if (!fuzz::reads([&] { again = publishing::read_publication_receipt(written); })) std::abort();
  if (store::encode(publishing::to_json(again)) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 > publishing::kMaxSnapshotBytes) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0)
    snapshot(text);
  else
    receipt(text);
  return 0;
}
