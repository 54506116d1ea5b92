/*
 * Turns a JSON value into a checked command and decides whether its issuer may run it. The first
 * half is driven by parse_command: it rewrites whole floating-point numbers as integers, holds the
 * value against the embedded schema, reads it into a CommandEnvelope and applies the rules that
 * compare members with each other. The second half, authorize, is a separate step that weighs an
 * envelope against the principal and the project's authority and answers with the first refusal.
 * The schema is parsed on first use and stays constant afterwards.
 */
#include "local_domain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/embedded.h"

namespace halvesta::local_domain {

// The table has no count; command_schema walks it until an entry whose name is null.
extern const base::EmbeddedFile schema_files[];

namespace {

using json::Value;

// Beyond this bound neighbouring integers start to share a double: 2^53 + 1 is held as 2^53, so a
// whole-looking number may no longer be the one that was sent.
constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1
constexpr std::string_view kSchemaName = "command-envelope.v2.json";

// The pointer refers into the object and is valid only while that object lives unchanged.
const Value* member(const Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A number held as an integer that fits a signed 64-bit integer.
std::optional<std::int64_t> int64_of(const Value* v) {
  if (!v) return std::nullopt;
  try {
    return json::get_int64(*v);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// The set drops repeats, so ["a", "b", "a"] leaves 2 entries against 3 items and fails. An empty
// list passes; a missing one does not.
bool distinct_items(const Value& payload, const char* key) {
  const Value* list = member(payload, key);
  if (!list || !list->is_array()) return false;
  json::ValueSet seen;
  for (const auto& item : *list) seen.insert(&item);
  return seen.size() == list->size();
}

// Operation ids must differ, and the base revision must equal the envelope's expected revision. An
// operation without an id counts as null: one such operation still passes here, two collide.
bool proposal_checks(const CommandEnvelope& envelope) {
  const Value* operations = member(envelope.payload, "operations");
  if (!operations || !operations->is_array()) return false;
  // Static because the set keeps pointers, and every absent id has to be represented by a value
  // that outlives the loop step.
  static const Value kNull;
  json::ValueSet ids;
  for (const auto& op : *operations) {
    const Value* id = op.is_object() ? member(op, "operation_id") : nullptr;
    ids.insert(id ? id : &kNull);
  }
  if (ids.size() != operations->size()) return false;
  auto base = int64_of(member(envelope.payload, "base_revision"));
  return base && *base == envelope.expected_revision;
}

bool kind_checks(const CommandEnvelope& envelope) {
  switch (envelope.kind) {
    case CommandKind::PhotoSetSelection:
      return distinct_items(envelope.payload, "photo_ids");
    case CommandKind::ProposalApply:
      return distinct_items(envelope.payload, "accepted_operation_ids");
    case CommandKind::ProposalCreate:
      return proposal_checks(envelope);
    default:
      return true;
  }
}

// Owners and admins may issue every kind whatever their flags say, and viewers none. For the two
// roles between, the kind decides which flag counts.
bool may_issue(const User& user, CommandKind kind) {
  switch (user.role) {
    case MemberRole::Owner:
    case MemberRole::Admin:
      return true;
    case MemberRole::Viewer:
      return false;
    case MemberRole::Editor:
    case MemberRole::Reviewer:
      break;
  }
  // Only editors and reviewers get this far. A reviewer with can_edit or can_apply set is still
  // refused the kinds that need an editor.
  const bool editor = user.role == MemberRole::Editor;
  switch (kind) {
    case CommandKind::PhotoSetSelection:
    case CommandKind::SequenceMoveItem:
    case CommandKind::SequenceAddItem:
    case CommandKind::SequenceRemoveItem:
      return editor && user.can_edit;
    case CommandKind::ProposalCreate:
    case CommandKind::ProposalSubmit:
      return user.can_propose;
    case CommandKind::ProposalApply:
      return editor && user.can_apply;
    case CommandKind::CommentAdd:
    case CommandKind::CommentResolve:
      return true;
  }
  return false;
}

}  // namespace

std::optional<CommandEnvelope> CommandEnvelope::from_json(const Value& value) {
  static constexpr std::string_view kKeys[] = {"version",         "command_id", "workspace_id", "project_id",
                                               "expected_revision", "idempotency_key", "kind",   "payload",
                                               "client_trace_id"};
  if (!value.is_object()) return std::nullopt;
  // An unknown key refuses the whole envelope, so a misspelt optional key is not silently dropped.
  for (auto it = value.begin(); it != value.end(); ++it)
    if (std::find(std::begin(kKeys), std::end(kKeys), it.key()) == std::end(kKeys)) return std::nullopt;

  CommandEnvelope e;
  auto version = text_member(value, "version");
  auto command_id = text_member(value, "command_id");
  auto workspace_id = text_member(value, "workspace_id");
  auto project_id = text_member(value, "project_id");
  auto expected_revision = int64_of(member(value, "expected_revision"));
  auto idempotency_key = text_member(value, "idempotency_key");
  auto kind_text = text_member(value, "kind");
  auto kind = kind_text ? kind_from_text(*kind_text) : std::nullopt;
  const Value* payload = member(value, "payload");
  if (!version || !command_id || !workspace_id || !project_id || !expected_revision || !idempotency_key || !kind ||
      !payload || !payload->is_object())
    return std::nullopt;
  // Absent is allowed, but a present null is refused like any other value that is not text.
  if (const Value* trace = member(value, "client_trace_id")) {
    if (!trace->is_string()) return std::nullopt;
    e.client_trace_id = trace->get<std::string>();
  }
  e.version = std::move(*version);
  e.command_id = std::move(*command_id);
  e.workspace_id = std::move(*workspace_id);
  e.project_id = std::move(*project_id);
  e.expected_revision = *expected_revision;
  e.idempotency_key = std::move(*idempotency_key);
  e.kind = *kind;
  e.payload = *payload;
  return e;
}

json::Ordered CommandEnvelope::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["version"] = version;
  out["command_id"] = command_id;
  out["workspace_id"] = workspace_id;
  out["project_id"] = project_id;
  out["expected_revision"] = expected_revision;
  out["idempotency_key"] = idempotency_key;
  out["kind"] = std::string(to_text(kind));
  out["payload"] = json::Ordered(payload);
  if (client_trace_id) out["client_trace_id"] = *client_trace_id;
  return out;
}

// Has to run before the schema check, whose "integer" type refuses any number held as floating
// point. So 3.0 becomes 3 and can pass, while 2.5 stays and fails there.
void normalize_wire_numbers(Value& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN fails the bound check and stays as it is.
    if (std::fabs(d) <= kMaxSafeInteger && d - std::trunc(d) == 0.0)
      value = static_cast<std::int64_t>(d);  // -0.0 becomes 0
  } else if (value.is_structured()) {
    // Reaches array elements and member values alike; member names are not touched.
    for (auto& element : value) normalize_wire_numbers(element);
  }
}

const Value& command_schema() {
  // The language runs this initialiser once, even when several threads make the first call
  // together. It either yields a parsed schema or ends the process, so callers need no failure
  // path.
  static const Value schema = [] {
    for (const base::EmbeddedFile* f = schema_files; f->name; ++f) {
      if (f->name != kSchemaName) continue;
      try {
        return json::parse(f->bytes());
      } catch (const json::JsonError&) {
        // A text that does not parse ends in the same abort as a schema missing from the table.
        break;
      }
    }
    std::fputs("生成的 v2 命令契约必须可解析\n", stderr);
    std::abort();
  }();
  return schema;
}

// The value is taken as its own copy, so normalising it leaves the caller's untouched, and the
// payload kept in the envelope holds the normalised numbers. The kind checks come last because
// they need the typed envelope.
std::optional<ValidatedCommand> parse_command(Value value) {
  normalize_wire_numbers(value);
  if (!valid(command_schema(), value)) return std::nullopt;
  auto envelope = CommandEnvelope::from_json(value);
  if (!envelope || !kind_checks(*envelope)) return std::nullopt;
  return ValidatedCommand(std::move(*envelope));
}

std::string payload_text(const Value& payload, std::string_view key) {
  auto it = payload.find(key);  // end() for a value that is not an object
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member that really holds -1 cannot be told from a missing one by this result.
std::int64_t payload_int(const Value& payload, std::string_view key) {
  auto it = payload.find(key);  // end() for a value that is not an object
  return int64_of(it != payload.end() ? &*it : nullptr).value_or(-1);
}

std::string actor_label(const CommandPrincipal& principal) {
  if (const auto* user = std::get_if<User>(&principal.actor)) return "user:" + user->label;
  return "agent:" + std::get<Agent>(principal.actor).grant_id;
}

std::optional<std::string_view> authorize(const CommandEnvelope& envelope, const CommandPrincipal& principal,
                                          const ProjectAuthority& authority, bool cloud_authority,
                                          std::uint64_t now_ms) {
  if (envelope.workspace_id != authority.workspace_id || envelope.project_id != authority.project_id ||
      principal.workspace_id != authority.workspace_id || principal.project_id != authority.project_id)
    return "PERMISSION_DENIED";

  if (const auto* agent = std::get_if<Agent>(&principal.actor)) {
    // The expiry instant itself is already too late: with expires_at_ms 1000, a call at 999 goes
    // on and one at 1000 is refused. An expired agent gets this answer for every kind.
    if (now_ms >= agent->expires_at_ms) return "AUTH_REVOKED";
    if (envelope.kind != CommandKind::ProposalCreate) return "PERMISSION_DENIED";
  } else if (!may_issue(std::get<User>(principal.actor), envelope.kind)) {
    return "PERMISSION_DENIED";
  }

  // A project that is being promoted and not yet shared is refused in both modes: it is not shared
  // for a cloud write, and not local for any other.
  const bool local = authority.promotion == Promotion::Local && !authority.shared;
  if (cloud_authority ? !authority.shared : !local) return "AUTHORITY_MISMATCH";

  // Compared last, so an issuer refused for scope or role is not told whether its revision is
  // stale. Both older and newer revisions conflict.
  if (envelope.expected_revision != authority.revision) return "REVISION_CONFLICT";
  return std::nullopt;
}

}  // namespace halvesta::local_domain
