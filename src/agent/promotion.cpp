/*
 * Derives a project's write state from its `v2_promotions` rows at each call and turns anything
 * but local into an exception. Nothing is cached, so a writer has to ask again on the transaction
 * it writes in.
 */
#include "agent/promotion.h"

namespace halvesta::agent {

std::string_view as_str(PromotionState state) {
  switch (state) {
    case PromotionState::Local: return "local";
    case PromotionState::Promoting: return "local-promoting";
    case PromotionState::Shared: return "shared";
  }
  return "local";
}

PromotionState local_state(store::Lease& db, std::string_view project_id) {
  auto st = db.prepare(
      "SELECT state FROM v2_promotions WHERE project_id=? AND state IN('pending','uploading','verifying','completed')");
  st.bind(1, project_id);
  bool any = false;
  while (st.step()) {
    // A completed row decides at once, whatever the row order: pending plus completed is shared,
    // while pending alone has to wait for the loop to end.
    if (st.text_at(0) == "completed") return PromotionState::Shared;
    any = true;
  }
  return any ? PromotionState::Promoting : PromotionState::Local;
}

AppError authority_mismatch() {
  return AppError("AUTHORITY_MISMATCH", "迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
}

void require_local(store::Lease& db, std::string_view project_id) {
  if (local_state(db, project_id) != PromotionState::Local) throw authority_mismatch();
}

}  // namespace halvesta::agent
