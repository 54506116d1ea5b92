/*
 * Writes the audit rows of project changes and recognises repeated commands. internal_event
 * records an import or relink in both decision_events and command_events, then calls
 * agent::mark_stale with the new revision; raise_revision moves the project's own counter.
 * CommandLedger works on a pair of tables named at construction: replay returns the receipt of an
 * identical earlier request, while require_unused and record_used keep operation ids from being
 * used twice.
 */
#include "pipeline/command_audit.h"

#include "agent/store.h"
#include "base/digest.h"
#include "store/stored_text.h"

namespace halvesta::pipeline {

// The names are picked by the variant's index, so they must follow the order of GuiCommand's
// alternatives: index 5 gives "decision". The assertion catches a differing count, not two swapped
// names.
std::string_view legacy_kind(const GuiCommand& command) {
  static constexpr std::string_view kKinds[] = {
      "project_create", "project",       "project",         "project_archive", "project_restore",
      "decision",       "rating",        "note",            "book_mark",       "reorder",
      "compare",        "version_save",  "version_restore", "undo",            "redo",
      "draft_apply",    "draft_rebase",  "draft_edit",      "draft_discard",   "proposal_apply"};
  static_assert(std::size(kKinds) == std::variant_size_v<GuiCommand>);
  return kKinds[command.index()];
}

void legacy_event(store::Lease& db, const LegacyEvent& row) {
  // There is no column list, so the ten positions must match the table's column order. The order
  // of the bind calls themselves does not matter.
  store::Statement st = db.prepare("INSERT INTO decision_events VALUES(?,?,?,?,?,?,?,?,?,?)");
  // The two edit states as stored (`store::keep_text`): a text or a token.
  if (row.previous_json)
    store::bind_kept(st, 6, *row.previous_json);
  else
    st.bind(6, nullptr);
  store::bind_kept(st, 7, row.next_json);
  st.bind(1, store::id())
      .bind(2, row.project_id)
      .bind(3, row.photo_id)
      .bind(4, row.actor)
      .bind(5, row.event_type)
      .bind(8, row.reason)
      .bind(9, row.context_json)
      .bind(10, store::timestamp())
      .run();
}

// Either id of a request can later lead to its event. An alias that already exists keeps pointing
// to its first event.
void bind_aliases(store::Lease& db, const GuiCommandRequest& request, std::string_view event_id) {
  auto st = db.prepare(
      "INSERT INTO command_receipt_aliases(kind,value,event_id) VALUES(?,?,?) ON CONFLICT(kind,value) DO NOTHING");
  st.bind(1, "command_id").bind(2, request.command_id).bind(3, event_id).run();
  st.reset();
  st.bind(1, "idempotency_key").bind(2, request.idempotency_key).bind(3, event_id).run();
}

void raise_revision(store::Lease& db, std::string_view project_id, std::int64_t expected, const std::string& now) {
  // Check and increment are one statement, so no other write can fall between them. Two callers
  // expecting revision 7 cannot both succeed: the first makes it 8, the second changes no row and
  // gets the conflict. A deleted or unknown project ends the same way.
  const int changed =
      db.prepare("UPDATE projects SET revision=revision+1,updated_at=? WHERE id=? AND revision=? AND deleted_at IS NULL")
          .bind_all(now, project_id, expected)
          .run();
  if (changed != 1) throw revision_conflict();
}

AppError revision_conflict() { return AppError("REVISION_CONFLICT", "项目已更新，请重新加载"); }

// `revision` is the value before the change; the rows record it together with revision + 1. The
// projects row is not touched here.
void internal_event(store::Lease& db, std::string_view project_id, std::string_view command_type,
                    const json::Value& before, const json::Value& after, std::string_view source,
                    const std::optional<std::string>& photo_id, std::int64_t revision) {
  // No outside command exists for these events, so the generated id also serves as command id and
  // request id.
  const std::string event_id = store::id();
  const std::string key = store::id();
  // Only "system_import" is recorded as a system action. Any other source is "human" in
  // command_events and "user" in decision_events.
  const bool system = source == "system_import";
  const std::string actor_type = system ? "system" : "human";
  const json::Value photo = photo_id ? json::Value(*photo_id) : json::Value(nullptr);

  // Any command type other than "import" is recorded as RelinkPhoto.
  json::Value request = {{"actorType", actor_type},
                         {"causationId", nullptr},
                         {"command", {{"metadata", after},
                                      {"photoId", photo},
                                      {"type", command_type == "import" ? "ImportPhoto" : "RelinkPhoto"}}},
                         {"commandId", event_id},
                         {"expectedProjectRevision", revision},
                         {"idempotencyKey", key},
                         {"projectId", project_id},
                         {"source", source}};
  const json::Value result = {{"changed", true}, {"requestId", event_id}, {"revision", revision + 1}};
  // Encoded and sealed once, so both tables receive the same before and after texts.
  const std::string before_text = store::seal_text(store::encode(before));
  const std::string after_text = store::seal_text(store::encode(after));
  const std::string result_text = store::seal_text(store::encode(result));
  const json::Value context = {{"commandId", event_id}, {"revision", revision + 1}, {"source", source}};

  legacy_event(db, {.project_id = std::string(project_id),
                    .event_type = std::string(command_type),
                    .actor = system ? "system" : "user",
                    .next_json = after_text,
                    .context_json = store::encode(context),
                    .photo_id = photo_id,
                    .previous_json = before_text,
                    .reason = std::nullopt});
  store::Statement st = db.prepare("INSERT INTO command_events VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // Fills positions 1 to 12; the calls below fill 13 to 18. Adding a column means moving these
  // numbers along with the placeholders.
  st.bind_all(event_id, project_id, event_id, key, store::fingerprint(request), actor_type, source, command_type,
              store::encode(request), nullptr, nullptr, event_id);
  store::bind_kept(st, 13, before_text);
  store::bind_kept(st, 14, after_text);
  store::bind_kept(st, 15, result_text);
  st.bind(16, revision).bind(17, revision + 1).bind(18, store::timestamp()).run();
  agent::mark_stale(db, project_id, revision + 1);
}

// Table names cannot be bound as SQL parameters, so they are joined into the statements once here.
// The collision function lets each ledger throw its own error.
CommandLedger::CommandLedger(std::string_view events, std::string_view operation_ids, AppError (*collision)())
    : replay_sql_("SELECT request_json=?3,receipt_json FROM " + std::string(events) +
                  " WHERE command_id=?1 OR idempotency_key=?2"),
      used_sql_("SELECT EXISTS(SELECT 1 FROM " + std::string(operation_ids) + " WHERE op_id=?)"),
      record_sql_("INSERT INTO " + std::string(operation_ids) + "(op_id,command_id) VALUES(?,?)"),
      collision_(collision) {}

std::optional<std::string> CommandLedger::replay(store::Lease& db, std::string_view command_id,
                                                 std::string_view idempotency_key,
                                                 std::string_view request_text) const {
  // Either id is enough to find a row, and column 0 then tells whether its stored request equals
  // this one.
  store::Statement st = db.prepare(replay_sql_);
  // The texts are compared inside SQLite: a request of megabytes is not copied out to be compared.
  st.bind(1, command_id).bind(2, idempotency_key).bind(3, request_text);
  // No row means the command is new, and the caller gets none instead of a receipt.
  if (!st.step()) return std::nullopt;
  // A known id with a different request is not a repeat, so no receipt is returned for it.
  if (st.int64_at(0) != 1) throw collision_();
  // Copied out before the next step, which moves the statement off this row.
  std::string receipt = st.text_at(1);
  // A second row (the two ids on different commands) is a collision whatever the first holds.
  if (st.step()) throw collision_();
  return receipt;
}

// Must run before record_used for the same command, which would otherwise find its own ids as
// used. The first used id throws; an empty list passes.
void CommandLedger::require_unused(store::Lease& db, const std::vector<std::string_view>& op_ids) const {
  store::Statement st = db.prepare(used_sql_);
  for (std::string_view id : op_ids) {
    st.reset();
    st.bind(1, id);
    st.require_row();
    if (st.int64_at(0) != 0) throw collision_();
  }
}

// Stores each operation id with the command that used it, so that a later require_unused finds it.
void CommandLedger::record_used(store::Lease& db, std::string_view command_id,
                                const std::vector<std::string_view>& op_ids) const {
  store::Statement st = db.prepare(record_sql_);
  for (std::string_view id : op_ids) {
    st.reset();
    st.bind(1, id).bind(2, command_id);
    st.run();
  }
}

}  // namespace halvesta::pipeline
