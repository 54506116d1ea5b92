/*
 * Runs a v2 command envelope against the local store and answers it with a JSON reply.
 * execute_v2_command checks the principal, parses the envelope and reads the project's authority;
 * execute then opens a write transaction around execute_tx. There the command is authorized,
 * answered from a stored receipt if it ran before, checked against the revision, and carried out
 * either by direct writes or as a GUI command through CommandHandler. The receipt is stored in the
 * same transaction as the effect, so both are committed together.
 */
#include "pipeline/v2_bridge.h"

#include <algorithm>
#include <string>
#include <vector>

#include "bridges/records/comments.h"
#include "bridges/records/proposals.h"
#include "engine/promotion/promotion.h"
#include "pipeline/command_audit.h"
#include "pipeline/command_handler.h"
#include "pipeline/commands_generated.h"
#include "store/domain.h"
#include "store/project_view.h"

namespace halvesta::pipeline {
namespace {

using json::Value;
using local_domain::CommandEnvelope;
using local_domain::CommandKind;
using local_domain::payload_int;
using local_domain::payload_text;

constexpr std::string_view kLocalWorkspace = "local-workspace";
constexpr std::string_view kLocalOwner = "local-owner";

AppError invalid(std::string message) { return AppError("VALIDATION_ERROR", std::move(message)); }

local_domain::Promotion promotion_of(agent::PromotionState state) {
  // Shared is returned after the switch, so a value that matches none of the cases also counts as
  // shared and not as local.
  switch (state) {
    case agent::PromotionState::Local:
      return local_domain::Promotion::Local;
    case agent::PromotionState::Promoting:
      return local_domain::Promotion::Promoting;
    case agent::PromotionState::Shared:
      break;
  }
  return local_domain::Promotion::Shared;
}

// Scope, issuer and authority mode against one snapshot; the revision is checked later, per kind.
void authorize_or_throw(const V2BridgeRequest& request, const local_domain::ProjectAuthority& authority,
                        std::uint64_t now_ms) {
  auto refusal =
      local_domain::authorize(request.command.envelope(), request.principal, authority, false, now_ms);
  // A revision mismatch is let through because a repeated request may come after its own first run
  // moved the project on. If a command sent at revision 4 made it 5, the repeat still has to reach
  // replay_stored; check_revision deals with new commands.
  if (refusal && *refusal != "REVISION_CONFLICT")
    throw AppError(std::string(*refusal), "命令未获执行：权限或项目权威校验失败");
}

// The stored reply of an earlier run of the same request, when there is one.
std::optional<Value> replay_stored(store::Lease& db, const CommandEnvelope& e, const std::string& request_fingerprint) {
  auto st = db.prepare("SELECT request_fingerprint,result_json FROM v2_command_receipts WHERE command_id=? OR "
                       "idempotency_key=?");
  st.bind(1, e.command_id).bind(2, e.idempotency_key);
  // The OR can find two rows, when the command id belongs to one receipt and the idempotency key
  // to another. Only a single row with the same fingerprint is a repeat; anything else is a
  // conflict.
  std::vector<std::pair<std::string, std::string>> rows;
  while (st.step()) rows.emplace_back(st.text_at(0), st.text_at(1));
  if (rows.empty()) return std::nullopt;
  if (rows.size() != 1 || rows[0].first != request_fingerprint)
    throw AppError("IDEMPOTENCY_CONFLICT", "命令 ID 或幂等键已用于不同请求");
  try {
    return json::parse(rows[0].second);
  } catch (const json::JsonError& failure) {
    throw store::serialization(failure);
  }
}

void check_revision(const CommandEnvelope& e, std::int64_t current) {
  // Proposal and comment kinds have no later revision check, so they are refused here. The current
  // revision travels with the error, and execute puts it into the reply.
  if (e.expected_revision == current) return;
  switch (e.kind) {
    case CommandKind::ProposalCreate:
    case CommandKind::ProposalSubmit:
    case CommandKind::CommentAdd:
    case CommandKind::CommentResolve:
      throw AppError("REVISION_CONFLICT", "项目版本已更新，请刷新后重试").with_current_revision(current);
    case CommandKind::ProposalApply:
      throw AppError("REVISION_CONFLICT", "项目已更新；请刷新并基于新版本重建提案").with_current_revision(current);
    default:
      return;  // the GUI command checks its own expected revision
  }
}

// A payload position: a non-negative integer.
std::optional<std::size_t> position_of(const Value& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  // The sign is tested on the signed value first, because reading -1 as unsigned would give a huge
  // position. A non-negative number stored as signed still passes.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

std::string required_text(const Value& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) throw invalid(std::string("缺少 ") + key);
  return it->get<std::string>();
}

// A failure to read the sequence is reported as a validation error of the command, whatever code
// the store gave.
std::vector<std::string> current_sequence(store::Lease& db, std::string_view project_id) {
  try {
    return store::sequence(db, project_id);
  } catch (const AppError&) {
    throw invalid("项目不可读");
  }
}

// Whether the project's view lists the photo (it has a decision row).
bool project_lists(store::Lease& db, std::string_view project_id, const std::string& photo_id) {
  try {
    auto st = db.prepare(
        "SELECT 1 FROM photos p JOIN photo_decisions d ON d.project_id=p.project_id AND d.photo_id=p.id "
        "WHERE p.id=? AND p.project_id=?");
    st.bind(1, photo_id).bind(2, project_id);
    return st.step();
  } catch (const AppError&) {
    throw invalid("项目不可读");
  }
}

// The sequence checks of the three sequence kinds; the GUI command a move or a removal becomes.
GuiCommand sequence_command(store::Lease& db, const CommandEnvelope& e) {
  const Value& p = e.payload;
  // Each path of this branch throws; the checks only decide which message the caller gets.
  if (e.kind == CommandKind::SequenceAddItem) {
    const std::vector<std::string> sequence = current_sequence(db, e.project_id);
    const std::string photo = required_text(p, "photo_id");
    auto to = position_of(p, "to_index");
    if (!to) throw invalid("缺少 to_index");
    if (!project_lists(db, e.project_id, photo)) throw invalid("照片不属于项目");
    if (std::find(sequence.begin(), sequence.end(), photo) != sequence.end())
      throw invalid("照片已在序列中（应使用 move_item）");
    // A photo enters the sequence only by being kept.
    if (*to <= sequence.size()) throw invalid("add_item 需先经 photo.set_selection 置为 keep；组合写入在 M5 扩展");
    throw invalid("to_index 超出可插入范围");
  }
  std::vector<std::string> sequence = current_sequence(db, e.project_id);
  const std::string item = required_text(p, "item_id");
  std::optional<std::size_t> to;
  // The position is read and required only for a move, so a removal may leave it out.
  if (e.kind == CommandKind::SequenceMoveItem && !(to = position_of(p, "to_index"))) throw invalid("缺少 to_index");
  auto at = std::find(sequence.begin(), sequence.end(), item);
  if (at == sequence.end()) throw invalid("item 不在当前序列");
  // Setting the photo to undecided also takes it out of the sequence, so a removal needs no
  // reordering. This return must stay ahead of the next line, which reads a position that a
  // removal does not have.
  if (e.kind == CommandKind::SequenceRemoveItem) return SetPhotoDecision{{item}, "undecided"};
  // The photo stays in the sequence, so the last valid index is one below the length. In [a,b,c],
  // moving a to 2 erases it first and then gives [b,c,a], while 3 is refused.
  if (*to >= sequence.size()) throw invalid("to_index 超出序列范围");
  sequence.erase(at);
  sequence.insert(sequence.begin() + static_cast<std::ptrdiff_t>(*to), item);
  return ReorderSequence{std::move(sequence)};
}

// The GUI command of a selection, sequence or proposal-application kind.
GuiCommand gui_command(store::Lease& db, const CommandEnvelope& e) {
  const Value& p = e.payload;
  switch (e.kind) {
    case CommandKind::PhotoSetSelection: {
      const std::string state = payload_text(p, "selection_state");
      // Any selection state other than KEEP and REJECT becomes undecided.
      const char* status = state == "KEEP" ? "keep" : state == "REJECT" ? "reject" : "undecided";
      return SetPhotoDecision{p.at("photo_ids").get<std::vector<std::string>>(), status};
    }
    case CommandKind::ProposalApply:
      return ApplyProposal{payload_text(p, "proposal_id"), payload_int(p, "expected_proposal_revision"),
                           p.at("accepted_operation_ids").get<std::vector<std::string>>(),
                           payload_text(p, "approval_nonce")};
    // Reached by the sequence kinds, since execute_tx sends the proposal and comment writes to
    // write_directly beforehand.
    default:
      return sequence_command(db, e);
  }
}

Value proposal_members(Value reply, const agent::Proposal& proposal) {
  reply["proposal_id"] = proposal.id;
  reply["proposal_revision"] = proposal.revision;
  return reply;
}

Value thread_members(Value reply, const agent::CommentThread& thread) {
  reply["thread_id"] = thread.id;
  reply["state"] = thread.state;
  return reply;
}

// The direct writes of the proposal and comment kinds.
Value write_directly(store::Lease& db, const V2BridgeRequest& request, Value out) {
  const CommandEnvelope& e = request.command.envelope();
  const Value& p = e.payload;
  // The author comes from the principal and not from the payload, so a command cannot name someone
  // else as its author.
  const std::string author = local_domain::actor_label(request.principal);
  switch (e.kind) {
    case CommandKind::ProposalCreate: {
      const agent::Proposal proposal = agent::create_tx(db, e.project_id, author, p);
      out = proposal_members(std::move(out), proposal);
      // ApplyProposal must present this nonce again, and this is the only reply built here that
      // carries it.
      out["approval_nonce"] = proposal.approval_nonce;
      return out;
    }
    case CommandKind::ProposalSubmit: {
      const agent::Proposal proposal = agent::transition(db, e.project_id, payload_text(p, "proposal_id"),
                                                         payload_int(p, "expected_proposal_revision"));
      out = proposal_members(std::move(out), proposal);
      out["state"] = proposal.state;
      return out;
    }
    case CommandKind::CommentAdd:
      return thread_members(std::move(out),
                            agent::add_tx(db, e.project_id, author, p.at("anchor"), payload_text(p, "body")));
    // What remains is CommentResolve. The flag is true for RESOLVED and false for any other state.
    default:
      return thread_members(std::move(out), agent::resolve_tx(db, e.project_id, payload_text(p, "thread_id"),
                                                              payload_text(p, "state") == "RESOLVED"));
  }
}

// These are the kinds write_directly handles and the first group in check_revision. A new direct
// kind has to be added in all three places, or it would fall through to sequence_command.
bool writes_directly(CommandKind kind) {
  return kind == CommandKind::ProposalCreate || kind == CommandKind::ProposalSubmit ||
         kind == CommandKind::CommentAdd || kind == CommandKind::CommentResolve;
}

// Runs the GUI command through the formal pipeline in this transaction, under the envelope's ids
// and expected revision, so it is audited, grouped for undo and answered like one from the
// interface; answers the project revision of its receipt.
std::int64_t run_gui(store::Lease& db, const CommandEnvelope& e, GuiCommand command) {
  const GuiCommandRequest request{e.command_id, e.project_id, e.expected_revision, std::nullopt, e.idempotency_key,
                                  std::move(command)};
  // Uses the caller's lease, so the GUI command's writes and the v2 receipt belong to one
  // transaction.
  return CommandHandler(e.project_id, true).execute_tx(db, request).revision;
}

}  // namespace

local_domain::CommandPrincipal local_owner_principal(std::string_view workspace_id, std::string_view project_id) {
  return {std::string(workspace_id), std::string(project_id),
          local_domain::User{local_domain::MemberRole::Owner, true, true, true, std::string(kLocalOwner)}};
}

local_domain::ProjectAuthority authority_for_tx(store::Lease& db, std::string_view project_id) {
  std::int64_t revision = 0;
  {
    auto st = db.prepare("SELECT revision FROM projects WHERE id=?");
    st.bind(1, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "项目不存在");
    revision = st.int64_at(0);
  }
  const local_domain::Promotion promotion = promotion_of(agent::local_state(db, project_id));
  // The shared flag is derived from the promotion state, so the two cannot disagree. Promoting
  // does not yet count as shared.
  return {std::string(kLocalWorkspace), std::string(project_id), revision,
          promotion == local_domain::Promotion::Shared, promotion};
}

Value reply(bool ok, std::string_view command_id, std::optional<std::int64_t> revision, std::string_view code,
            std::string_view message) {
  // All four members are present in either case: error is null on success, and revision is null
  // when it is not known.
  Value out = Value::object();
  out["ok"] = ok;
  out["command_id"] = command_id;
  out["revision"] = revision ? Value(*revision) : Value(nullptr);
  out["error"] = ok ? Value(nullptr) : Value({{"code", code}, {"message", message}});
  return out;
}

Value execute_tx(store::Lease& db, const V2BridgeRequest& request, std::uint64_t now_ms) {
  const CommandEnvelope& e = request.command.envelope();
  const local_domain::ProjectAuthority fresh = authority_for_tx(db, e.project_id);
  // Both snapshots must allow the command: the one the request brought along, and the one read
  // inside this transaction, which catches changes made in between.
  authorize_or_throw(request, request.authority, now_ms);
  authorize_or_throw(request, fresh, now_ms);

  // The actor is part of the fingerprint, so the same envelope sent by another actor is a conflict
  // and does not get the first actor's reply.
  const std::string request_fingerprint =
      store::fingerprint(Value{{"actor", local_domain::actor_label(request.principal)}, {"envelope", Value(e.to_json())}});
  // Comes after authorization, so a caller who has lost the right gets no stored reply, and before
  // the revision check, which a genuine repeat would often fail.
  if (auto stored = replay_stored(db, e, request_fingerprint)) return std::move(*stored);
  check_revision(e, fresh.revision);

  Value out = reply(true, e.command_id, fresh.revision);
  if (writes_directly(e.kind)) {
    out = write_directly(db, request, std::move(out));
  } else {
    GuiCommand command = gui_command(db, e);
    // Replaces the revision read at the start with the one from the GUI command's receipt. Direct
    // writes keep the starting value.
    out["revision"] = run_gui(db, e, std::move(command));
    if (e.kind == CommandKind::ProposalApply) {
      // An operation that cannot be carried out throws and fails the whole command, so the results
      // list successes only and failed is 0. Two accepted ids give applied 2 and discarded false;
      // an empty list gives applied 0 and discarded true.
      Value results = Value::array();
      for (const auto& id : e.payload.at("accepted_operation_ids"))
        results.push_back({{"ok", true}, {"operation_id", id}, {"revision", out["revision"]}});
      const std::size_t applied = results.size();
      out["outcome"] = {{"applied", applied}, {"discarded", applied == 0}, {"failed", 0}, {"results", results}};
    }
  }

  // A command that throws does not get this far, so a refusal leaves no receipt and the same ids
  // can be sent again.
  auto st = db.prepare(
      "INSERT INTO v2_command_receipts(command_id,idempotency_key,project_id,request_fingerprint,result_json,"
      "created_at) VALUES(?,?,?,?,?,?)");
  st.bind(1, e.command_id).bind(2, e.idempotency_key).bind(3, e.project_id).bind(4, request_fingerprint);
  st.bind(5, store::encode(out)).bind(6, store::timestamp());
  st.run();
  return out;
}

Value execute(const store::Store& store, const V2BridgeRequest& request, std::uint64_t now_ms) {
  try {
    store::Lease db = store.write_lease();
    store::Transaction tx(db);
    Value out = execute_tx(db, request, now_ms);
    tx.commit();
    // Returned only after the commit, so a reply with ok true means that the effect and its
    // receipt are stored.
    return out;
  } catch (const AppError& error) {
    // Only an AppError becomes a reply; other exceptions pass on to the caller. The revision is
    // null unless the error carries one.
    return reply(false, request.command.envelope().command_id, error.current_revision(), error.code(),
                 error.message());
  }
}

Value execute_v2_command(const store::Store& store, const Value& envelope, std::string_view principal,
                         std::uint64_t now_ms) {
  if (principal != kLocalOwner) throw AppError("PERMISSION_DENIED", "未知的受信主体标识：" + std::string(principal));
  // The project id is taken from the raw envelope because the principal is built before parsing.
  // An envelope that is not an object, or an id that is not a string, is tolerated here and left
  // for parse_command to judge.
  auto raw_project = envelope.is_object() ? envelope.find("project_id") : envelope.end();
  const std::string project_id =
      raw_project != envelope.end() && raw_project->is_string() ? raw_project->get<std::string>() : std::string();
  local_domain::CommandPrincipal owner = local_owner_principal(kLocalWorkspace, project_id);
  auto command = local_domain::parse_command(envelope);
  // No command id is known to be valid at this point, so the reply carries an empty one.
  if (!command) return reply(false, "", std::nullopt, local_domain::kValidationError, "命令不符合 v2.0 契约");

  // The snapshot is read in a short deferred transaction that is closed before execute asks for
  // the write lease. A project that does not exist makes this function throw NOT_FOUND, since no
  // reply is built from errors at this level.
  local_domain::ProjectAuthority before;
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    before = authority_for_tx(db, project_id);
    tx.commit();
  }
  return execute(store, V2BridgeRequest{std::move(*command), std::move(owner), std::move(before)}, now_ms);
}

}  // namespace halvesta::pipeline
