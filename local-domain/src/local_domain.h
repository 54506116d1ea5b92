#pragma once
// The v2 command contract: the versioned command envelope, its embedded schema, the single parse
// entry that admits an envelope, and the authorisation of an issuer against a project's
// authority. Pure: no I/O beyond the one-time parse of the embedded schema.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "kind_generated.h"
#include "schema.h"

namespace halvesta::local_domain {

// The one failure code of `parse_command`, whatever the cause.
inline constexpr std::string_view kValidationError = "VALIDATION_ERROR";

// A v2 command envelope. `payload` stays a JSON object, read by key by the executor.
struct CommandEnvelope {
  std::string version;
  std::string command_id;
  std::string workspace_id;
  std::string project_id;
  std::int64_t expected_revision = 0;
  std::string idempotency_key;
  CommandKind kind = CommandKind::PhotoSetSelection;
  json::Value payload;
  std::optional<std::string> client_trace_id;

  // Typed read of an object holding exactly these keys (`client_trace_id` may be left out);
  // nothing when a key is missing, unknown or of the wrong type.
  static std::optional<CommandEnvelope> from_json(const json::Value& value);
  // The keys in declared order; `client_trace_id` only when present.
  json::Ordered to_json() const;
};

// An envelope that passed every check of `parse_command`, which alone creates one.
class ValidatedCommand {
 public:
  const CommandEnvelope& envelope() const { return envelope_; }

 private:
  explicit ValidatedCommand(CommandEnvelope envelope) : envelope_(std::move(envelope)) {}
  friend std::optional<ValidatedCommand> parse_command(json::Value value);
  CommandEnvelope envelope_;
};

// Rewrites, at every depth, a floating-point number with no fraction and a magnitude of at most
// 2^53 - 1 as the same integer (-0.0 becomes 0), so a client whose numbers are all floating point
// can send 3.0 where an integer is required. Everything else is left as it is.
void normalize_wire_numbers(json::Value& value);

// The embedded envelope schema, parsed once on first use and shared read-only. Stops the process
// if the embedded text does not parse (a defect of the build).
const json::Value& command_schema();

// Normalises the value, checks it against the schema, reads it as an envelope and runs the
// checks of its kind (no duplicate ids; a proposal's base revision equal to the expected
// revision). Nothing means `kValidationError`.
std::optional<ValidatedCommand> parse_command(json::Value value);

// Payload members as the executor reads them, for shapes the schema already guarantees: a member
// that is missing or not text reads as the empty text; one that is missing, floating point or
// beyond the signed 64-bit range reads as -1.
std::string payload_text(const json::Value& payload, std::string_view key);
std::int64_t payload_int(const json::Value& payload, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Authorisation.

enum class MemberRole { Owner, Admin, Editor, Reviewer, Viewer };

// A member of the workspace.
struct User {
  MemberRole role = MemberRole::Viewer;
  bool can_apply = false;
  bool can_edit = false;
  bool can_propose = false;
  std::string label;
};

// A delegated grant to an agent, ending at `expires_at_ms` (milliseconds since the Unix epoch).
struct Agent {
  std::uint64_t expires_at_ms = 0;
  std::string grant_id;
};

// Who issues a command.
struct CommandPrincipal {
  std::string workspace_id;
  std::string project_id;
  std::variant<User, Agent> actor;
};

// Whether a project is purely local, being promoted to the shared cloud workspace, or shared.
enum class Promotion { Local, Promoting, Shared };

// A project's authority snapshot.
struct ProjectAuthority {
  std::string workspace_id;
  std::string project_id;
  std::int64_t revision = 0;
  bool shared = false;
  Promotion promotion = Promotion::Local;
};

// "user:" + label, or "agent:" + grant id.
std::string actor_label(const CommandPrincipal& principal);

// Checks scope, issuer, authority mode (`cloud_authority` true for a write on behalf of the cloud
// holder of a shared project) and revision, in that order. Nothing when allowed, else the first
// refusal: "PERMISSION_DENIED", "AUTH_REVOKED", "AUTHORITY_MISMATCH" or "REVISION_CONFLICT".
std::optional<std::string_view> authorize(const CommandEnvelope& envelope, const CommandPrincipal& principal,
                                          const ProjectAuthority& authority, bool cloud_authority,
                                          std::uint64_t now_ms);

}  // namespace halvesta::local_domain
