#include "pipeline/command_handler.h"

#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "agent/store.h"
#include "base/record.h"
#include "base/runtime.h"
#include "base/text.h"
#include "engine/promotion/promotion.h"
#include "images/full_size_view.h"
#include "pipeline/command_audit.h"
#include "pipeline/edit_commands.h"
#include "pipeline/events.h"
#include "store/domain_records.h"
#include "store/edit_state.h"
#include "store/kept_view.h"
#include "store/project_text.h"
#include "store/project_view.h"
#include "store/stored_text.h"

#include "pipeline/command_handler.declarations.h"

namespace halvesta::pipeline {

namespace {

using store::Lease;

template <class... K>
bool is_kind(const GuiCommand& command) {
  return (std::holds_alternative<K>(command) || ...);
}

json::Value opt_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

void check_id(std::string_view text) {
  if (base::trim_unicode(text).empty() || base::count_scalars(text) > 160)
    throw AppError("INVALID_INPUT", "命令标识需为 1–160 字");
}

// The evidence a changed command leaves about the photographer's preferences (at most one row).
struct Evidence {
  std::string kind;
  std::optional<std::string> photo_id;
  json::Value detail;
};

std::string stored_decision(Lease& db, std::string_view column, std::string_view project_id,
                            std::string_view photo_id) {
  auto st = db.prepare("SELECT " + std::string(column) + " FROM photo_decisions WHERE project_id=? AND photo_id=?");
  st.bind(1, project_id).bind(2, photo_id).require_row();
  return st.text_at(0);
}

std::optional<std::string> single(const std::vector<std::string>& ids) {
  return ids.size() == 1 ? std::optional<std::string>(ids[0]) : std::nullopt;
}

std::optional<Evidence> evidence_of(Lease& db, const GuiCommandRequest& request) {
  const std::string& project = request.project_id;
  const GuiCommand& command = request.command;
  if (const auto* k = std::get_if<SetPhotoDecision>(&command)) {
    if (k->status == "undecided") return std::nullopt;
    json::Value notes = json::Value::array();
    for (const std::string& id : k->photo_ids) {
      std::string note = stored_decision(db, "user_note", project, id);
      if (!base::trim_unicode(note).empty()) notes.push_back({{"note", note}, {"photo_id", id}});
    }
    return Evidence{k->status == "keep" ? "keep" : "reject", single(k->photo_ids),
                    {{"notes", notes}, {"photo_ids", k->photo_ids}, {"status", k->status}}};
  }
  if (const auto* k = std::get_if<SetPhotoNote>(&command)) {
    if (base::trim_unicode(k->note).empty()) return std::nullopt;
    return Evidence{"note", k->photo_id,
                    {{"note", k->note}, {"status", stored_decision(db, "status", project, k->photo_id)}}};
  }
  if (const auto* k = std::get_if<RecordComparison>(&command))
    return Evidence{"comparison", std::nullopt,
                    {{"left", k->left_id}, {"preference", k->preference}, {"reason", k->reason}, {"right", k->right_id}}};
  if (const auto* k = std::get_if<ApplyDraft>(&command))
    return Evidence{"draft_apply", std::nullopt, {{"approved_photo_ids", k->approved_photo_ids}, {"draft_id", k->draft_id}}};
  if (const auto* k = std::get_if<DiscardDraft>(&command))
    return Evidence{"draft_reject", std::nullopt, {{"draft_id", k->draft_id}}};
  if (const auto* k = std::get_if<ApplyProposal>(&command); k && !k->accepted_operation_ids.empty())
    return Evidence{"draft_apply", std::nullopt,
                    {{"accepted_operation_ids", k->accepted_operation_ids}, {"proposal_id", k->proposal_id}}};
  return std::nullopt;
}

// Records the evidence row, deduplicated per project by the command id.
void record_from_command(Lease& db, const GuiCommandRequest& request, const std::string& time) {
  const std::optional<Evidence> e = evidence_of(db, request);
  if (!e) return;
  db.prepare(
        "INSERT OR IGNORE INTO preference_evidence(project_id,photo_id,kind,detail_json,dedup_key,created_at) "
        "VALUES(?,?,?,?,?,?)")
      .bind_all(request.project_id, e->photo_id, e->kind, store::encode(e->detail), request.command_id, time)
      .run();
}

// A new undo group after the cursor; the groups above the cursor can no longer be redone.
void push_group(Lease& db, const std::string& project_id, const std::string& group_id) {
  std::int64_t cursor = 0;
  {
    auto st = db.prepare("SELECT cursor FROM history_heads WHERE project_id=?");
    st.bind(1, project_id);
    if (st.step()) cursor = st.int64_at(0);
  }
  db.prepare("UPDATE command_history SET active=0 WHERE project_id=? AND position>? AND active=1")
      .bind(1, project_id)
      .bind(2, cursor)
      .run();
  db.prepare("INSERT INTO command_history(project_id,position,group_id) VALUES(?,?,?)")
      .bind_all(project_id, cursor + 1, group_id)
      .run();
  db.prepare(
        "INSERT INTO history_heads(project_id,cursor) VALUES(?,?) ON CONFLICT(project_id) DO UPDATE SET "
        "cursor=excluded.cursor")
      .bind(1, project_id)
      .bind(2, cursor + 1)
      .run();
}

std::optional<std::string> history_photo(const GuiCommand& command) {
  if (const auto* k = std::get_if<SetPhotoDecision>(&command)) return single(k->photo_ids);
  if (const auto* k = std::get_if<SetPhotoRating>(&command)) return single(k->photo_ids);
  if (const auto* k = std::get_if<SetPhotoNote>(&command)) return k->photo_id;
  if (const auto* k = std::get_if<SetPhotoBookMark>(&command)) return k->photo_id;
  return std::nullopt;
}

std::optional<std::string> history_reason(const GuiCommand& command) {
  if (const auto* k = std::get_if<RecordComparison>(&command)) return k->reason;
  if (const auto* k = std::get_if<SetPhotoNote>(&command)) return k->note;
  return std::nullopt;
}

std::optional<std::string> compensated_group(const GuiCommand& command) {
  if (const auto* k = std::get_if<UndoCommandGroup>(&command)) return k->transaction_group_id;
  if (const auto* k = std::get_if<RedoCommandGroup>(&command)) return k->transaction_group_id;
  return std::nullopt;
}

// The kept text of the view's photos in `form` with its pieces, or nothing when the view is not
// the one kept.
std::optional<store::ArrayPieces> kept_pieces(Lease& db, const std::shared_ptr<const store::Project>& view,
                                              store::PhotoForm form) {
  if (!view) return std::nullopt;
  try {
    return store::kept_photos_pieces(db, *view, form);
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
}

// The last texts of the project's audit streams read ahead, once after a start (`store::warm_stream`),
// each taken as given from the pieces the next text will be kept from when it holds them as they
// are: the project's receipts (its kept view's photos) and its states (its kept state's photos).
// The next texts, and those at the stream's next levels, are then kept from what changed.
void warm_receipts(Lease& db, const std::string& project_id) {
  const std::optional<store::ArrayPieces> pieces =
      kept_pieces(db, store::kept_view(db, project_id, std::nullopt), store::PhotoForm::Canonical);
  store::warm_stream(db, project_id, store::TextStream::Receipt, pieces ? &*pieces : nullptr);
}

void warm_states(Lease& db, const std::string& project_id) {
  store::kept_state_now(db, project_id);
  const std::optional<store::StateText> state = store::kept_state_text(db, project_id);
  store::warm_stream(db, project_id, store::TextStream::State, state ? &state->array : nullptr);
}

// The compressed frames a stream's next texts are written from when they are kept whole or against
// a much smaller base (`store::frames_ahead`), made on no lease: commands go on meanwhile.
template <class Pieces>
void frames_ahead(const store::Store& store, const std::string& project_id, store::TextStream stream, Pieces&& pieces) {
  std::optional<store::FramesAhead> ahead;
  {
    Lease db = store.lease();
    if (const std::optional<store::ArrayPieces> array = pieces(db))
      ahead = store::frames_ahead(db, project_id, stream, *array);
  }
  if (!ahead) return;
  store::make_frames(*ahead);
  Lease db = store.lease();
  store::keep_frames(db, std::move(*ahead));
}


// The kept state's stored text kept in the project's stream, from its pieces when they are kept.
std::string keep_state(Lease& db, const std::string& project_id, const store::EditState& state) {
  if (std::optional<store::StateText> t = store::kept_state_text(db, project_id))
    return store::keep_text(db, project_id, store::TextStream::State, store::PiecedText{t->head, t->array, t->tail});
  return store::keep_text(db, project_id, store::TextStream::State, store::encode(state));
}

// The stored receipt's members before and after its project.
void open_stored_receipt(std::string& out, const CommandReceipt& receipt, std::int64_t event_cursor) {
  out += "{\"changed\":";
  out += receipt.changed ? "true" : "false";
  out += ",\"eventCursor\":";
  store::append_int(out, event_cursor);
  out += ",\"project\":";
}

void close_stored_receipt(std::string& out, const CommandReceipt& receipt) {
  out += ",\"requestId\":";
  json::append_string(out, receipt.requestId);
  out += ",\"revision\":";
  store::append_int(out, receipt.revision);
  out += ",\"transactionGroupId\":";
  store::append_optional(out, receipt.transactionGroupId);
  out += '}';
}

// The stored receipt of a command with a view, kept from its parts around the view's photos when
// they are the kept ones.
std::string keep_receipt(Lease& db, const ExecutedCommand& done, std::int64_t cursor) {
  const std::optional<store::ArrayPieces> photos = kept_pieces(db, done.view, store::PhotoForm::Canonical);
  if (!photos)
    return store::keep_text(db, done.view->id, store::TextStream::Receipt,
                            stored_receipt_text(done.receipt, done.view.get(), cursor));
  std::string head, tail;
  try {
    open_stored_receipt(head, done.receipt, cursor);
    store::append_canonical_before_photos(head, *done.view, true);
    store::append_canonical_after_photos(tail, *done.view);
    close_stored_receipt(tail, done.receipt);
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
  return store::keep_text(db, done.view->id, store::TextStream::Receipt, store::PiecedText{head, *photos, tail});
}

// The audit row of an earlier request with the same id or key and the same content, bound to this
// request's id and key too: its id and the receipt's small members as the row's own columns hold
// them (the receipt's text is read only when it is answered whole); nothing when neither was used;
// "IDEMPOTENCY_CONFLICT" otherwise.
struct Replayed {
  std::string event_id;
  CommandReceipt receipt;  // without its project
};

std::optional<Replayed> replay(Lease& db, const GuiCommandRequest& request, const std::string& fingerprint) {
  // Every audit row whose own id or key, or one of whose aliases, is this request's id or key: each
  // term is answered from its index (a scan with a per-row alias search would grow with the log).
  auto st = db.prepare(
      "SELECT id,request_fingerprint,command_id,project_revision_after,transaction_group_id FROM command_events "
      "WHERE id IN("
      "SELECT id FROM command_events WHERE command_id=?1 UNION SELECT id FROM command_events WHERE idempotency_key=?2 "
      "UNION SELECT event_id FROM command_receipt_aliases WHERE (kind='command_id' AND value=?3) OR "
      "(kind='idempotency_key' AND value=?4))");
  st.bind(1, request.command_id)
      .bind(2, request.idempotency_key)
      .bind(3, request.command_id)
      .bind(4, request.idempotency_key);
  std::vector<Replayed> matches;
  std::vector<std::string> fingerprints;
  while (st.step()) {
    CommandReceipt receipt;
    receipt.requestId = st.text_at(2);
    receipt.revision = st.int64_at(3);
    if (!st.is_null_at(4)) receipt.transactionGroupId = st.text_at(4);
    receipt.changed = receipt.transactionGroupId.has_value();
    matches.push_back({st.text_at(0), std::move(receipt)});
    fingerprints.push_back(st.text_at(1));
  }
  if (matches.empty()) return std::nullopt;
  if (matches.size() != 1 || fingerprints[0] != fingerprint)
    throw AppError("IDEMPOTENCY_CONFLICT", "命令 ID 或幂等键已用于不同请求");
  bind_aliases(db, request, matches[0].event_id);
  return std::move(matches[0]);
}

// The stored receipt of the audit row `event_id`, as first produced.
CommandReceipt stored_receipt_of(Lease& db, const std::string& event_id, store::EventTexts texts) {
  auto st = db.prepare("SELECT result_json FROM command_events WHERE id=?");
  st.bind(1, event_id).require_row();
  const store::TextPlace place{"command_events.result_json", event_id};
  const std::shared_ptr<const std::string> text = store::shared_text_at(db, st, 0, &place);
  return restore_receipt(db, *text, texts);
}

}  // namespace

void warm_up(const store::Store& store, std::size_t projects) {
  // Each part on a lease of its own, taken behind the commands that wait: a command that comes
  // meanwhile waits for the part in progress only, and builds itself what it needs of the rest
  // (which the part after it then finds built).
  const store::BackgroundLeases background;
  try {
    std::vector<std::string> ids;
    {
      Lease db = store.lease();
      auto st = db.prepare("SELECT id FROM projects WHERE deleted_at IS NULL ORDER BY updated_at DESC,rowid DESC LIMIT ?");
      st.bind(1, static_cast<std::int64_t>(projects));
      while (st.step()) ids.push_back(st.text_at(0));
    }
    for (const std::string& id : ids) {
      // The view and its photos' canonical text, the receipts' stream, the state, the states'
      // stream.
      {
        Lease db = store.lease();
        kept_pieces(db, store::kept_view(db, id, std::nullopt), store::PhotoForm::Canonical);
      }
      {
        Lease db = store.lease();
        warm_receipts(db, id);
      }
      // A project imported and never edited: its first receipt's frames with the photos, made
      // ahead beside the state (which its own frames follow), both from the view.
      base::WorkBeside receipt_frames([&] {
        const store::BackgroundLeases beside;
        frames_ahead(store, id, store::TextStream::Receipt, [&](Lease& db) {
          return kept_pieces(db, store::kept_view(db, id, std::nullopt), store::PhotoForm::Canonical);
        });
      });
      {
        Lease db = store.lease();
        store::kept_state_now(db, id);
      }
      {
        Lease db = store.lease();
        warm_states(db, id);
      }
      frames_ahead(store, id, store::TextStream::State, [&](Lease& db) -> std::optional<store::ArrayPieces> {
        if (std::optional<store::StateText> state = store::kept_state_text(db, id)) return state->array;
        return std::nullopt;
      });
      receipt_frames.wait();
    }
  } catch (const AppError&) {
  } catch (const json::JsonError&) {
  }
}

std::int64_t last_event(Lease& db, const std::string& project_id) {
  auto st = db.prepare("SELECT COALESCE(MAX(rowid),0) FROM decision_events WHERE project_id=?");
  st.bind(1, project_id).require_row();
  return st.int64_at(0);
}

json::Ordered to_json(const CommandReceipt& receipt) { return record::ordered(receipt); }

json::Ordered stored_receipt(const CommandReceipt& receipt, std::int64_t event_cursor) {
  json::Ordered v = to_json(receipt);
  if (receipt.project) v["project"]["events"] = json::Ordered::array();
  v["eventCursor"] = event_cursor;
  return v;
}

CommandReceipt restore_receipt(Lease& db, std::string_view result_json, store::EventTexts texts) {
  json::Value stored;
  CommandReceipt receipt;
  try {
    stored = json::parse(result_json);
    receipt = record::read<CommandReceipt>(stored);
  } catch (const json::JsonError& e) {
    // A stored receipt that does not read is a damaged store, not a bad request.
    throw store::damaged_text(std::string("回执无法读取：") + e.what());
  }
  if (!receipt.project) return receipt;
  std::int64_t cursor = 0;
  if (auto it = stored.find("eventCursor"); it != stored.end()) {
    const bool valid = it->is_number_integer() &&
                       (it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)
                                                 : it->get<std::int64_t>() >= 0);
    if (!valid) throw AppError("DATABASE", "回执历史游标无效");
    cursor = it->get<std::int64_t>();
  } else if (receipt.project->events.empty()) {
    // A receipt stored before the cursor existed: the history up to the receipt's revision.
    auto st = db.prepare(
        "SELECT MAX(rowid) FROM decision_events WHERE project_id=? AND json_valid(context_json) AND "
        "CAST(json_extract(context_json,'$.revision') AS INTEGER)<=?");
    st.bind(1, receipt.project->id).bind(2, receipt.project->revision).require_row();
    cursor = st.is_null_at(0) ? 0 : st.int64_at(0);
  } else {
    return receipt;
  }
  receipt.project->events = store::events_through(db, receipt.project->id, cursor, texts);
  return receipt;
}

void validate_request(const GuiCommandRequest& request) {
  check_id(request.command_id);
  check_id(request.project_id);
  store::check_path_id(request.project_id, "projectId");
  check_id(request.idempotency_key);
  if (request.causation_id && base::count_scalars(*request.causation_id) > 160)
    throw AppError("INVALID_INPUT", "因果标识过长");
  if (request.expected_project_revision < 0) throw AppError("INVALID_INPUT", "正式命令需要非负预期 revision");
}

CommandReceipt CommandHandler::execute_tx(Lease& db, const GuiCommandRequest& request) const {
  ExecutedCommand done = execute_view_tx(db, request);
  if (done.view) {
    store::Project project = *done.view;
    project.events = receipt_texts_ == store::EventTexts::Compact
                         ? std::move(project.events)
                         : store::events_through(db, request.project_id, done.event_cursor);
    done.receipt.project = std::move(project);
  }
  return std::move(done.receipt);
}

CommandReceipt CommandHandler::replayed_receipt(Lease& db, const std::string& event_id) const {
  return stored_receipt_of(db, event_id, receipt_texts_);
}

ExecutedCommand CommandHandler::execute_view_tx(Lease& db, const GuiCommandRequest& request,
                                                bool small_replay) const {
  if (!may_write_ || project_id_ != request.project_id)
    throw AppError("PERMISSION_DENIED", "此通道没有修改该项目正式状态的权限");
  validate_request(request);

  const GuiCommand& command = request.command;
  const std::string& project_id = request.project_id;
  const std::string source =
      is_kind<RestoreProject, RestoreSequenceVersion, UndoCommandGroup, RedoCommandGroup>(command) ? "human_restore"
                                                                                                   : "gui_direct";
  const std::string command_type(kind_name(command));
  // The command's value is moved into the fingerprinted object and back, not copied: a sequence's
  // order carries every kept photo.
  json::Value request_json = to_json(request);
  json::Value fingerprinted = {{"actorType", "human"},
                               {"causationId", opt_value(request.causation_id)},
                               {"command", nullptr},
                               {"expectedProjectRevision", request.expected_project_revision},
                               {"projectId", project_id},
                               {"source", source}};
  fingerprinted["command"] = std::move(request_json["command"]);
  const std::string request_fingerprint = store::fingerprint(fingerprinted);
  request_json["command"] = std::move(fingerprinted["command"]);

  if (std::optional<Replayed> replayed = replay(db, request, request_fingerprint)) {
    if (small_replay) {
      // Answered against the project as it is now, which the replay does not change; a project
      // that cannot be viewed is answered with the stored receipt.
      try {
        ExecutedCommand done{replayed->receipt, store::kept_view(db, project_id, std::nullopt), 0};
        done.event_cursor = done.base_event_cursor = last_event(db, project_id);
        done.base_revision = done.view->revision;
        done.base_stamp = store::kept_stamp(db, project_id);
        done.replayed = replayed->event_id;
        return done;
      } catch (const AppError&) {
      }
    }
    return {stored_receipt_of(db, replayed->event_id, receipt_texts_), nullptr, 0};
  }

  agent::require_local(db, project_id);

  const bool create = is_kind<CreateProject>(command);
  std::int64_t current_revision = 0;
  bool archived = false;
  {
    auto st = db.prepare("SELECT revision,deleted_at FROM projects WHERE id=?");
    st.bind(1, project_id);
    const bool exists = st.step();
    if (create && exists) throw AppError("REVISION_CONFLICT", "项目不存在或已创建");
    if (!create && !exists) throw AppError("NOT_FOUND", "项目不存在或已创建");
    if (exists) {
      current_revision = st.int64_at(0);
      archived = !st.is_null_at(1);
    }
  }
  // Said as it is whatever moved the revision (another window, another request of the same page,
  // an import, the assistant): the core does not know which, so it names none.
  if (current_revision != request.expected_project_revision)
    throw AppError("REVISION_CONFLICT", "项目已在另一窗口更新，请重新加载后再操作").with_current_revision(current_revision);
  if (archived && !is_kind<RestoreProject, UndoCommandGroup, RedoCommandGroup>(command))
    throw AppError("NOT_FOUND", "项目已归档");

  // The view is kept before the command (read in full when none is, as after a start), so that
  // what the command changes in it is known. A view that cannot be read fails where it did, at
  // the command's end, after the command's own checks.
  if (!create) {
    try {
      store::kept_view(db, project_id, std::nullopt);
    } catch (const AppError&) {
    } catch (const json::JsonError&) {
    }
  }
  // A command that came before the warm-up finished reads the audit streams ahead itself, before
  // it changes what their next texts are kept from (the warm-up's part then finds them read).
  if (!create) {
    try {
      warm_receipts(db, project_id);
      warm_states(db, project_id);
    } catch (const AppError&) {
    } catch (const json::JsonError&) {
    }
  }
  const std::uint64_t base_stamp = create ? 0 : store::kept_stamp(db, project_id);
  const std::int64_t base_cursor = last_event(db, project_id);

  const std::string time = store::timestamp();
  // The state before, as stored: kept once in the project's stream (most often the last one kept,
  // the state after the last command), before the command changes the kept state in place
  // (`before` then shows the state after).
  const store::EditState* before = nullptr;
  std::string before_text =
      create ? store::keep_text(db, project_id, store::TextStream::State, "null") : std::string();
  std::shared_ptr<const std::string> before_whole;  // its text, for undo and redo to compare with theirs
  if (!create) {
    before = &store::kept_state_now(db, project_id);
    before_text = keep_state(db, project_id, *before);
    if (is_kind<UndoCommandGroup, RedoCommandGroup>(command))
      before_whole = store::shared_text_of(db, before_text, store::is_stored_form(before_text));
  }

  const std::string event_id = store::id();
  std::optional<store::Savepoint> projection;
  projection.emplace(db, "command_projection");
  const sqlite3_int64 rows_before = sqlite3_total_changes64(db.raw());
  const ApplyOutcome outcome = apply_gui(db, request, before, time, current_revision, archived,
                                         before_whole.get());
  const bool wrote = sqlite3_total_changes64(db.raw()) != rows_before;
  bool state_changed = true;
  const store::EditState& after = store::kept_state_now(db, project_id, before ? &state_changed : nullptr);
  const bool changed = outcome.forces_change || state_changed;
  // An unchanged state is the state before; a changed one is kept before the savepoint ends.
  const std::string after_text = state_changed ? keep_state(db, project_id, after) : before_text;
  // An unchanged command leaves nothing but its audit row, except that an unchanged proposal
  // application keeps the proposal's new state. One that wrote no row has nothing to roll back:
  // its savepoint is released, so that what is kept of the project stays (a rollback drops it).
  if (changed || !wrote || is_kind<ApplyProposal>(command)) projection->release();
  projection.reset();

  const std::int64_t revision = create ? 1 : changed ? current_revision + 1 : current_revision;
  const std::optional<std::string> group_id = changed ? std::optional<std::string>(event_id) : std::nullopt;
  const std::optional<std::string> compensates = compensated_group(command);

  if (changed) {
    if (!create)
      db.prepare("UPDATE projects SET revision=?,updated_at=? WHERE id=?")
          .bind_all(revision, time, project_id)
          .run();
    record_from_command(db, request, time);
    if (outcome.enters_history) push_group(db, project_id, event_id);
    const json::Value context = {{"causationId", opt_value(request.causation_id)},
                                 {"commandId", request.command_id},
                                 {"compensatesGroupId", opt_value(compensates)},
                                 {"compensation", outcome.compensation},
                                 {"revision", revision},
                                 {"source", source}};
    legacy_event(db, {.project_id = project_id,
                      .event_type = std::string(legacy_kind(command)),
                      .actor = "user",
                      .next_json = after_text,
                      .context_json = store::encode(context),
                      .photo_id = history_photo(command),
                      .previous_json = before ? std::optional<std::string>(before_text) : std::nullopt,
                      .reason = history_reason(command)});
  }

  const std::int64_t cursor = last_event(db, project_id);
  ExecutedCommand done{{request.command_id, revision, changed, group_id, std::nullopt},
                       store::kept_view(db, project_id, std::nullopt),
                       cursor,
                       current_revision,
                       base_stamp,
                       base_cursor};
  const std::string result_json = keep_receipt(db, done, cursor);
  json::Value stored_command = std::move(request_json);
  stored_command["actorType"] = "human";
  stored_command["source"] = source;
  store::Statement st_insert = db.prepare("INSERT INTO command_events VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st_insert.bind(1, event_id)
      .bind(2, project_id)
      .bind(3, request.command_id)
      .bind(4, request.idempotency_key)
      .bind(5, request_fingerprint)
      .bind(6, "human")
      .bind(7, source)
      .bind(8, command_type)
      .bind(9, store::encode(stored_command))
      .bind(10, compensates)
      .bind(11, request.causation_id)
      .bind(12, group_id);
  store::bind_kept(st_insert, 13, before_text);
  store::bind_kept(st_insert, 14, after_text);
  store::bind_kept(st_insert, 15, result_json);
  st_insert.bind(16, current_revision)
      .bind(17, revision)
      .bind(18, time)
      .run();
  bind_aliases(db, request, event_id);
  if (changed) agent::mark_stale(db, project_id, revision);
  return done;
}

// Its own writer: the stored receipt in sorted-key order, its cursor beside it and the project's
// photos given as written text.
std::string stored_receipt_text(const CommandReceipt& receipt, const store::Project* project,
                                std::int64_t event_cursor, std::string_view photos) {
  std::string out;
  out.reserve(1024 + (project ? project->photos.size() * 560 + project->versions.size() * 4096 : 0));
  try {
    open_stored_receipt(out, receipt, event_cursor);
    if (project)
      store::append_canonical(out, *project, true, photos);
    else
      out += "null";
    close_stored_receipt(out, receipt);
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
  return out;
}

json::Ordered execute_gui_command(const store::Store& store, platform::EventSink& events,
                                  const GuiCommandRequest& request, bool compact) {
  return json::parse_ordered(execute_gui_command_text(store, events, request, compact));
}

namespace {

// From this many photos a compact reply is written beside the commit (smaller ones take less than
// a thread's start).
constexpr std::size_t kReplyBesideCommitPhotos = 1000;

// {ok: true, data: receipt, error: null, revision, requestId} with the receipt's project written
// by `project`.
template <class Project>
void append_success(std::string& out, const CommandReceipt& receipt, std::string_view request_id, Project&& project) {
  out += "{\"ok\":true,\"data\":{\"requestId\":";
  json::append_string(out, receipt.requestId);
  out += ",\"revision\":";
  store::append_int(out, receipt.revision);
  out += ",\"changed\":";
  out += receipt.changed ? "true" : "false";
  out += ",\"transactionGroupId\":";
  store::append_optional(out, receipt.transactionGroupId);
  out += ",\"project\":";
  project(out);
  out += "},\"error\":null,\"revision\":";
  store::append_int(out, receipt.revision);
  out += ",\"requestId\":";
  json::append_string(out, request_id);
  out += '}';
}

}  // namespace

bool append_changes(Lease& db, std::string& out, const store::Project& view, std::int64_t base_revision,
                    std::uint64_t base_stamp, std::int64_t base_event_cursor) {
  const std::optional<store::KeptChanges> changes = store::kept_changes(db, view, base_stamp);
  if (!changes) return false;
  std::size_t appended = 0;
  {
    auto st = db.prepare("SELECT COUNT(*) FROM decision_events WHERE project_id=? AND rowid>?");
    st.bind(1, view.id).bind(2, base_event_cursor).require_row();
    appended = static_cast<std::size_t>(st.int64_at(0));
  }
  if (appended > view.events.size()) return false;
  out += "{\"projectId\":";
  json::append_string(out, view.id);
  out += ",\"baseRevision\":";
  store::append_int(out, base_revision);
  out += ",\"revision\":";
  store::append_int(out, view.revision);
  out += ",\"photoCount\":";
  store::append_int(out, static_cast<std::int64_t>(view.photos.size()));
  out += ",\"archived\":";
  out += view.archived ? "true" : "false";
  out += ",\"title\":";
  json::append_string(out, view.title);
  out += ",\"brief\":";
  json::append_string(out, view.brief);
  out += ",\"updatedAt\":";
  json::append_string(out, view.updatedAt);
  out += ",\"tags\":";
  store::append_strings(out, view.tags);
  out += ",\"history\":";
  store::append_json(out, view.history);
  out += ",\"photos\":[";
  for (std::size_t i = 0; i < changes->photos.size(); ++i) {
    if (i) out += ',';
    store::append_json(out, view.photos[changes->photos[i]]);
  }
  out += "],\"events\":[";
  for (std::size_t i = 0; i < appended; ++i) {
    if (i) out += ',';
    store::append_compact(out, view.events[i]);
  }
  out += ']';
  if (changes->sequence) {
    out += ",\"sequence\":";
    store::append_strings(out, view.sequence);
  }
  if (changes->versions) {
    out += ",\"versions\":[";
    for (std::size_t i = 0; i < view.versions.size(); ++i) {
      if (i) out += ',';
      store::append_json(out, view.versions[i]);
    }
    out += ']';
  }
  out += '}';
  return true;
}

namespace {

// The reply with "project" null and the command's "changes"; empty when they are not known.
std::string changes_reply(Lease& db, const ExecutedCommand& done, std::string_view request_id) {
  std::string changes;
  try {
    if (!done.view ||
        !append_changes(db, changes, *done.view, done.base_revision, done.base_stamp, done.base_event_cursor))
      return {};
  } catch (const json::JsonError&) {
    return {};  // written after the commit instead, where it fails as the reply's own writing does
  }
  std::string out;
  out.reserve(changes.size() + 256);
  append_success(out, done.receipt, request_id, [&](std::string& o) {
    o += "null,\"changes\":";
    o += changes;
  });
  return out;
}

}  // namespace

std::string execute_gui_command_text(const store::Store& store, platform::EventSink& events,
                                     const GuiCommandRequest& request, bool compact, bool changes) {
  std::string out;
  try {
    Lease db = store.write_lease();
    // Also while the whole receipt is written: its history's texts are read twice (sized, then
    // written), from the cache instead of the file the second time.
    const store::LargeCommits large(db);
    ExecutedCommand done;
    // A compact reply of a large project is written beside the commit, which mostly waits for the
    // disk: it reads only the view, which the commit does not touch (the command holds it: a
    // failed commit's rollback drops what is kept, not the view). Sent only once the commit
    // succeeded; the thread is joined before anything else it uses ends. Written from the view's
    // records: no text of the view's photos is kept beside it for such a reply.
    std::exception_ptr beside_failed;
    std::jthread beside;
    {
      store::Transaction tx(db);
      const auto texts = compact ? store::EventTexts::Compact : store::EventTexts::Full;
      const CommandHandler handler(request.project_id, true, texts);
      done = handler.execute_view_tx(db, request, changes && compact);
      if (changes && compact) out = changes_reply(db, done, request.command_id);
      if (out.empty() && !done.replayed.empty()) {
        done.receipt = handler.replayed_receipt(db, done.replayed);
        done.view = nullptr;
      }
      if (out.empty() && done.view && compact && done.view->photos.size() >= kReplyBesideCommitPhotos) {
        try {
          beside = std::jthread([&] {
            try {
              out.reserve(store::compact_size_hint(*done.view));
              append_success(out, done.receipt, request.command_id,
                             [&](std::string& o) { store::append_compact(o, *done.view); });
            } catch (...) {
              beside_failed = std::current_exception();
            }
          });
        } catch (const std::system_error&) {
          // No thread to be had: written after the commit.
        }
      }
      tx.commit();
    }
    if (beside.joinable()) beside.join();
    if (beside_failed) std::rethrow_exception(beside_failed);
    if (done.receipt.changed)
      pipeline::events::formal_command_changed(events, request.project_id, done.receipt.revision,
                                               request.command_id, kind_name(request.command));
    if (!out.empty()) return out;
    if (done.view && compact) out.reserve(store::compact_size_hint(*done.view));
    // Written while the lease is held, so the whole history streams from the same rows the
    // command committed.
    try {
      append_success(out, done.receipt, request.command_id, [&](std::string& o) {
        if (done.view && compact)
          store::append_compact(o, *done.view);
        else if (done.view)
          store::append_json(o, *done.view, [&](std::string& e) {
            store::append_events_through(db, request.project_id, done.event_cursor, e);
          });
        else if (done.receipt.project && compact)
          store::append_compact(o, *done.receipt.project);
        else if (done.receipt.project)
          store::append_json(o, *done.receipt.project);
        else
          o += "null";
      });
    } catch (const json::JsonError& e) {
      throw store::serialization(e);
    }
  } catch (const AppError& e) {
    return json::write(command_envelope(e, request.command_id));
  } catch (const json::JsonError& e) {
    return json::write(command_envelope(store::serialization(e), request.command_id));
  }
  return out;
}

json::Ordered command_envelope(json::Ordered receipt, std::int64_t revision, std::string_view request_id) {
  json::Ordered e = json::ordered_object(5);
  e["ok"] = true;
  e["data"] = std::move(receipt);
  e["error"] = nullptr;
  e["revision"] = revision;
  e["requestId"] = request_id;
  return e;
}

json::Ordered command_envelope(const AppError& error, std::string_view request_id) {
  const json::Ordered revision =
      error.current_revision() ? json::Ordered(*error.current_revision()) : json::Ordered(nullptr);
  json::Ordered err = json::ordered_object(4);
  err["code"] = error.code();
  err["currentRevision"] = revision;
  err["message"] = error.message();
  err["retryable"] = error.retriable();
  json::Ordered e = json::ordered_object(5);
  e["ok"] = false;
  e["data"] = nullptr;
  e["error"] = std::move(err);
  e["revision"] = revision;
  e["requestId"] = request_id;
  return e;
}

}  // namespace halvesta::pipeline
