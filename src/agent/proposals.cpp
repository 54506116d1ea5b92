/*
 * Assembles one proposal from two queries on the same lease, first its own row and then its
 * operations, copying the columns into the returned record.
 */
#include "agent/proposals.h"

namespace halvesta::agent {

Proposal view_tx(store::Lease& db, std::string_view proposal_id) {
  Proposal p;
  {
    auto st = db.prepare("SELECT * FROM proposals WHERE id=?");
    st.bind(1, proposal_id);
    // The row is required before any column is read, so a missing id throws here and never yields
    // an empty proposal.
    st.require_row();
    p.id = st.text("id");
    p.project_id = st.text("project_id");
    p.task_id = st.opt_text("task_id");
    p.author = st.text("author");
    p.title = st.text("title");
    p.base_revision = st.int64("base_revision");
    p.revision = st.int64("revision");
    p.state = st.text("state");
    p.approval_nonce = st.text("approval_nonce");
    p.created_at = st.text("created_at");
    p.updated_at = st.text("updated_at");
  }
  auto st = db.prepare("SELECT * FROM proposal_operations WHERE proposal_id=? ORDER BY rowid");
  st.bind(1, proposal_id);
  // No rows is not an error: the list just stays empty.
  while (st.step())
    p.operations.push_back(
        {st.text("operation_id"), st.text("photo_id"), st.text("op"), st.opt_int64("to_index"), st.text("reason")});
  return p;
}

}  // namespace halvesta::agent
