#include "agent/drafts.h"

namespace halvesta::agent {

void replace_items(store::Lease& db, std::string_view draft_id, const std::vector<DraftItem>& items) {
  db.prepare("DELETE FROM draft_items WHERE draft_id=?").bind(1, draft_id).run();
  auto st = db.prepare("INSERT INTO draft_items VALUES(?,?,?,?,?)");
  for (const DraftItem& item : items) {
    st.reset();
    st.bind(1, draft_id)
        .bind(2, item.photo_id)
        .bind(3, item.proposed_action)
        .bind(4, item.position)
        .bind(5, item.rationale)
        .run();
  }
}

}  // namespace halvesta::agent
