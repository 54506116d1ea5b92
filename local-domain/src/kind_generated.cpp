/*
 * Turns a command kind into its wire text and back through one table.
 */
#include "kind_generated.h"

namespace halvesta::local_domain {
namespace {

// Entry i must be the text of the enumerator with value i, as to_text indexes by that value;
// reordering one list alone would mislabel commands.
constexpr std::array<std::string_view, kCommandKinds.size()> kTexts = {
    "photo.set_selection", "sequence.move_item", "sequence.add_item", "sequence.remove_item", "proposal.create",
    "proposal.submit",     "proposal.apply",     "comment.add",       "comment.resolve",
};

}  // namespace

std::string_view to_text(CommandKind kind) { return kTexts[static_cast<std::size_t>(kind)]; }

std::optional<CommandKind> kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == text) return kCommandKinds[i];
  return std::nullopt;
}

}  // namespace halvesta::local_domain
