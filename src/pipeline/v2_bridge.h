#pragma once
// Execution of v2 commands: authorisation against the project's authority read before and inside
// the write transaction, idempotent replay from `v2_command_receipts`, the revision check, the
// effect of each kind (selection, sequence and proposal application through the formal GUI
// command pipeline; proposals and review threads written directly), the stored receipt and the
// snake-case v2 reply {"command_id", "error", "ok", "revision", ...}.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "local_domain.h"
#include "store/db.h"

namespace halvesta::pipeline {

// The only issuer this application creates: the owner of the local workspace, every right.
local_domain::CommandPrincipal local_owner_principal(std::string_view workspace_id, std::string_view project_id);

// The project's authority snapshot on `db`, whose transaction the caller holds open (archived
// projects included). "NOT_FOUND" "项目不存在" without a project row.
local_domain::ProjectAuthority authority_for_tx(store::Lease& db, std::string_view project_id);

// {"command_id", "error": null or {"code", "message"}, "ok", "revision": the revision or null}.
json::Value reply(bool ok, std::string_view command_id, std::optional<std::int64_t> revision,
                  std::string_view code = {}, std::string_view message = {});

struct V2BridgeRequest {
  local_domain::ValidatedCommand command;
  local_domain::CommandPrincipal principal;
  local_domain::ProjectAuthority authority;  // read before the write transaction began
};

// Runs the command in the open "BEGIN IMMEDIATE" transaction of `db` and answers its reply;
// throws the AppError that ends it. Never commits or rolls back.
json::Value execute_tx(store::Lease& db, const V2BridgeRequest& request, std::uint64_t now_ms);

// Runs `execute_tx` in a transaction of its own, committed on success and rolled back on failure;
// every failure becomes a reply whose "ok" is false.
json::Value execute(const store::Store& store, const V2BridgeRequest& request, std::uint64_t now_ms);

// The body of the command "execute_v2_command": only the principal "local-owner" is accepted
// (else "PERMISSION_DENIED"); an envelope that breaks the contract is answered with the
// "VALIDATION_ERROR" reply before any database access; the authority is read in a short plain
// transaction (its failure, e.g. an unknown project, fails the call); then `execute`.
json::Value execute_v2_command(const store::Store& store, const json::Value& envelope, std::string_view principal,
                               std::uint64_t now_ms);

}  // namespace halvesta::pipeline
