#pragma once
// Privacy consents: photos leave the machine only under a consent the user granted for the
// project, a recipient (the consent recipient id of the image-observation endpoint and model), a
// mode and a quota; a standing deny (provider "openai") refuses cloud images for the project.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "policy/ai_settings.h"
#include "store/db.h"

namespace halvesta::agent::policy::consent {

struct ConsentRow {
  std::int64_t id = 0;
  std::string project_id;
  std::optional<std::string> task_id;
  std::string mode;
  std::string provider;
  std::int64_t quota = 0;
  std::int64_t used = 0;
  std::string granted_at;
  std::optional<std::string> revoked_at;
};

// Exactly "openai@" and 64 lower-case hexadecimal digits.
bool is_recipient(std::string_view text);
// The row's id when it may serve `requested` more images; none for a deny or a spent quota.
std::optional<std::int64_t> grant(const ConsentRow& row, std::int64_t requested);
std::optional<ConsentRow> by_id(store::Lease& db, std::int64_t id);
// The row in force of the project and provider (a deny first, then the newest), leaving out
// task-mode rows already linked to a task; `mode` narrows it.
std::optional<ConsentRow> latest(store::Lease& db, std::string_view project_id, std::string_view provider,
                                 const std::optional<std::string>& mode);
// "NOT_FOUND" "授权不存在" without a row.
ConsentView view(store::Lease& db, std::int64_t id);
ConsentView view(const ConsentRow& row);
// The consent that covers a cloud image request of the task, or none.
std::optional<std::int64_t> authorize(store::Lease& db, const Task& task, std::int64_t requested);
// The consent shown for the project in the AI settings, in its own read transaction.
std::optional<ConsentView> effective_view(const store::Store& store, std::string_view project_id,
                                          std::string_view recipient);
// Records a grant or deny in its own write transaction; a replay of the same request id returns
// the consent in its present state.
ConsentView set(const store::Store& store, const ConsentRequest& request);

}  // namespace halvesta::agent::policy::consent
