#pragma once
// The nine kinds of v2 command, written on the wire as dotted text.
#include <array>
#include <optional>
#include <string_view>

namespace halvesta::local_domain {

enum class CommandKind {
  PhotoSetSelection,
  SequenceMoveItem,
  SequenceAddItem,
  SequenceRemoveItem,
  ProposalCreate,
  ProposalSubmit,
  ProposalApply,
  CommentAdd,
  CommentResolve,
};

// Every kind in declaration order (also the order of the schema's alternatives).
inline constexpr std::array<CommandKind, 9> kCommandKinds = {
    CommandKind::PhotoSetSelection, CommandKind::SequenceMoveItem, CommandKind::SequenceAddItem,
    CommandKind::SequenceRemoveItem, CommandKind::ProposalCreate,  CommandKind::ProposalSubmit,
    CommandKind::ProposalApply,     CommandKind::CommentAdd,       CommandKind::CommentResolve,
};

// "photo.set_selection", "sequence.move_item", ...
std::string_view to_text(CommandKind kind);
// Exactly the nine texts; anything else is no kind.
std::optional<CommandKind> kind_from_text(std::string_view text);

}  // namespace halvesta::local_domain
