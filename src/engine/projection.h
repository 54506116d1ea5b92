#pragma once
// The agent projection: a project's recent tasks with what they did, and the selection drafts
// they left, for the signed-in account, read in one deferred transaction. It only reads.
#include <optional>
#include <string>

#include "agent/types.h"
#include "cloud/cloud_auth.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// Which tasks an account sees. On the hosted engine only tasks bound to `account`. On the local
// engine (the mock, or the user's own key) tasks without a binding or bound to no account belong
// to the local user and are shown too, while tasks bound to an account appear only to it.
struct Viewer {
  std::optional<std::string> account;
  bool local = false;
};

// The 50 newest tasks of the project (before the filter) as task views, newest first, and the
// drafts of the shown tasks among the project's 100 newest. "NOT_FOUND" "项目不存在" for a missing
// or deleted project; any failure of a section fails the whole projection.
AgentProjection projection_filtered(const store::Store& store, const std::string& project_id, const Viewer& viewer);

// The command: the account read before and after the projection, so that a reply never mixes
// the tasks of one account with the session of another ("AUTH_REQUIRED" "账户已改变，请重新打开
// Tamsel AI"). Signed out on the hosted engine: the empty projection, without touching the database.
// On the local engine an account that cannot be read counts as none.
AgentProjection get_agent_projection(const store::Store& store, const cloud::CloudAuth& cloud, bool local,
                                     const std::string& project_id);

}  // namespace halvesta::agent::engine
