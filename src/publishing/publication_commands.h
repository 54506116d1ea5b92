#pragma once
// The publication command envelope: its records, their strict readers and canonical writers, the
// envelope rules checked before any database work, and the small text and state helpers the
// actions share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "store/domain.h"

namespace halvesta::publishing {

enum class PublicationState { Draft, InReview, Finalized, Delivered };
std::string_view as_str(PublicationState state);
// Reads a stored state text; any other text is "VALIDATION_ERROR".
PublicationState parse_state(std::string_view text);

}  // namespace halvesta::publishing

// The actions, the operation, request and receipt records (publication_commands.records.json).
#include "publishing/publication_commands.records.h"

namespace halvesta::publishing {

std::string_view tag_of(const PublicationAction& action);
// The five page, frame and text edits, the only actions that may share a request.
bool is_layout_edit(const PublicationAction& action);

// Strict readers (throw json::JsonError).
PublicationCommandRequest read_request(const json::Value& value);
CreatePublicationCommand read_create(const json::Value& value);
PublicationReceipt read_receipt(const json::Value& value);
// A stored receipt text; a fault ends with the line and column.
PublicationReceipt read_publication_receipt(std::string_view text);

GenerateFromSequenceCommand read_generate_command(const json::Value& value);

// Canonical writers: declared order, absent optionals as null, actions {"type","data"}.
json::Ordered to_json(const PublicationCommandRequest& request);
json::Ordered to_json(const PublicationReceipt& receipt);

// The envelope rules, in order; "VALIDATION_ERROR" on the first failure.
void validate(const PublicationCommandRequest& request);
// "IDEMPOTENCY_CONFLICT": an id, key or operation id already used for other content.
AppError collision();

// Text-box helpers.
void text_reference(std::string_view text_id);
void check_text(std::string_view text, std::string_view align, double size_pt);
// {"text": text} and {"align": align, "sizePt": size}, compact with sorted keys.
std::pair<std::string, std::string> text_pair(std::string_view text, std::string_view align, double size_pt);
bool same_text(std::string_view content_json, const std::optional<std::string>& style_json, std::string_view text,
               double size_pt, std::string_view align);

// A JSON reading or writing failure of a publication record: "VALIDATION_ERROR"
// "数据契约不合法：" followed by the failure's own text, not retriable.
AppError contract_error(const json::JsonError& failure);

// Whether the text reads as a UUID in one of its four written forms.
bool is_uuid_text(std::string_view text);

}  // namespace halvesta::publishing

// ---------------------------------------------------------------------------------------------
// The engine (publication_engine.cpp): the only path through which publications change.

namespace halvesta::store {
class Store;
class Lease;
}  // namespace halvesta::store

namespace halvesta::publishing {

struct PublicationLayout;

// The caller's write scope: only kind 1 writes, and only for its own project.
struct CommandScope {
  std::string project_id;
  std::uint8_t kind = 1;
};

// Runs one envelope in one "BEGIN IMMEDIATE" transaction: scope, envelope rules, size cap, replay,
// promotion gate, project, operation ids, publication, revision and state gates, the snapshot
// before, the actions, the snapshot after, the revision step, the versions, the audit row.
PublicationReceipt execute_publication(const store::Store& store, const PublicationCommandRequest& request,
                                       const CommandScope& scope);

// Writes one immutable layout version on the engine's transaction: the snapshot's declared-order
// text and the digest of its key-sorted form. `record` is the snapshot's declared-order form and
// text when the caller has them already.
struct LayoutRecord;
void save_version(store::Lease& db, const PublicationCommandRequest& request, std::string_view version_id,
                  std::int64_t revision, std::string_view label, std::string_view kind,
                  const PublicationLayout& layout, const LayoutRecord* record = nullptr);

}  // namespace halvesta::publishing
