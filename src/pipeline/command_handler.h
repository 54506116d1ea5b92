#pragma once
// The formal command transaction: one GUI command checked, recognised as a replay or applied,
// audited and answered with a receipt, all inside the caller's "BEGIN IMMEDIATE" transaction;
// and the "execute_gui_command" entry that opens and commits that transaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pipeline/commands_generated.h"
#include "platform/events.h"
#include "store/db.h"
#include "store/domain.h"

#include "pipeline/command_handler.records.h"

namespace halvesta::pipeline {

// Members in declared order, the project in its record form.
json::Ordered to_json(const CommandReceipt& receipt);

// The audit-row form: the receipt with the project's events emptied and "eventCursor" the history
// cursor they are rebuilt from; stored as its canonical text (`encode_canonical`), keys sorted at
// every level.
json::Ordered stored_receipt(const CommandReceipt& receipt, std::int64_t event_cursor);
// The receipt as first produced, from a stored `result_json`, on the caller's transaction; its
// events read with `texts`.
CommandReceipt restore_receipt(store::Lease& db, std::string_view result_json,
                               store::EventTexts texts = store::EventTexts::Full);

// The checks of a request that read nothing else: ids 1 to 160 characters and not blank, a
// causation id of at most 160 characters, an expected revision of 0 or more.
void validate_request(const GuiCommandRequest& request);

// A command's receipt with the project view it answers with, before it is written. A new receipt
// carries the kept view (events without their texts) and the history cursor its events are
// read through; a replayed one carries the stored receipt's project in `receipt.project`.
struct ExecutedCommand {
  CommandReceipt receipt;
  std::shared_ptr<const store::Project> view;
  std::int64_t event_cursor = 0;
  // The project's revision, kept view mark and last event row before the command (a fresh one).
  std::int64_t base_revision = 0;
  std::uint64_t base_stamp = 0;
  std::int64_t base_event_cursor = 0;
  // A replayed request answered by what it changes (`execute_view_tx` with `small_replay`): the
  // audit row whose stored receipt it is, not read; `receipt` then holds its small members, `view`
  // the project as it is now and the base members the same view (nothing changed since).
  std::string replayed = {};
};

// The stored receipt's canonical text (`stored_receipt` written straight from the view);
// `photos`, when not empty, is the view's "photos" array already written in canonical form.
std::string stored_receipt_text(const CommandReceipt& receipt, const store::Project* project,
                                std::int64_t event_cursor, std::string_view photos = {});

class CommandHandler {
 public:
  // Acts for `project_id`; only a handler that `may_write` changes formal state. Receipts carry
  // their project's events read with `receipt_texts` (Compact for a reply that is compacted).
  CommandHandler(std::string project_id, bool may_write, store::EventTexts receipt_texts = store::EventTexts::Full)
      : project_id_(std::move(project_id)), may_write_(may_write), receipt_texts_(receipt_texts) {}

  // Runs the request on `db`, whose "BEGIN IMMEDIATE" transaction the caller holds open; never
  // commits. On an error the caller rolls back.
  CommandReceipt execute_tx(store::Lease& db, const GuiCommandRequest& request) const;
  // The same, leaving the view as kept (no copy, no event texts) for a writer of the reply. With
  // `small_replay` a replayed request's stored receipt is not read (see `ExecutedCommand::replayed`).
  ExecutedCommand execute_view_tx(store::Lease& db, const GuiCommandRequest& request, bool small_replay = false) const;

  // The stored receipt of a replayed request, as first produced (`ExecutedCommand::replayed`).
  CommandReceipt replayed_receipt(store::Lease& db, const std::string& event_id) const;

 private:
  std::string project_id_;
  bool may_write_;
  store::EventTexts receipt_texts_;
};

// The body of "execute_gui_command": one transaction, committed on a receipt; after the commit a
// changed receipt emits "project:changed", "agent:task:updated" and, for draft commands,
// "draft:updated". Always answers with the reply envelope; `compact` shrinks the reply's events.
json::Ordered execute_gui_command(const store::Store& store, platform::EventSink& events,
                                  const GuiCommandRequest& request, bool compact);
// The same reply written once as compact JSON text, straight from the kept view and, for a whole
// receipt, from the history rows (the text is its only copy).
//
// With `changes` (a compact reply) a fresh receipt's "project" is null and "changes" says what the
// command changed in the compact view of the project at "baseRevision" (the revision it was made
// on): "projectId", "baseRevision", "revision", "photoCount", the view's small members
// ("archived", "title", "brief", "updatedAt", "tags", "history"), "photos" (the whole view of each
// photo that changed, in view order), "events" (the events the command appended, newest first),
// and "sequence" and "versions" only when they changed. When that is not known (a replayed
// receipt, a view read again in full) the reply is the whole view as without `changes`.
std::string execute_gui_command_text(const store::Store& store, platform::EventSink& events,
                                     const GuiCommandRequest& request, bool compact, bool changes = false);

// Builds ahead what the next formal command of the `projects` most lately changed active projects
// reads first, as after a start: the kept view with its photos' stored text, the kept edit state
// with its text, and the last texts of the project's audit streams. In parts, each on a
// background lease of its own: a command that comes meanwhile waits only for the part in progress
// and goes before the next; a failure leaves the rest to the command.
void warm_up(const store::Store& store, std::size_t projects = 1);

// The project's last history row (0 for none).
std::int64_t last_event(store::Lease& db, const std::string& project_id);

// What changed in the kept view `view` (the one `store::kept_view` last gave on this lease) since
// the kept view mark `base_stamp`, the revision `base_revision` and the history row
// `base_event_cursor`, written as the "changes" object described above; false when that is not
// known, with nothing written.
bool append_changes(store::Lease& db, std::string& out, const store::Project& view, std::int64_t base_revision,
                    std::uint64_t base_stamp, std::int64_t base_event_cursor);

// The reply envelope of the formal command path, members in this order: on success {ok: true,
// data: the receipt, error: null, revision, requestId}; on failure {ok: false, data: null,
// error: {code, currentRevision, message, retryable}, revision: the error's current revision or
// null, requestId}. The error's details are not sent.
json::Ordered command_envelope(json::Ordered receipt, std::int64_t revision, std::string_view request_id);
json::Ordered command_envelope(const AppError& error, std::string_view request_id);

}  // namespace halvesta::pipeline
