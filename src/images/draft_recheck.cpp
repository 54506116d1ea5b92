#include "images/draft_recheck.h"

namespace halvesta::images {

namespace {

std::int64_t draft_count(const store::Store& store, const std::string& project_id) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare("SELECT COUNT(*) FROM drafts WHERE project_id=?");
  st.bind(1, project_id);
  st.require_row();
  return st.int64_at(0);
}

json::Value nothing_owed(std::int64_t drafts) {
  json::Value out = json::Value::object();
  out["drafts"] = drafts;
  for (const char* key : {"draftsScanned", "recheckOwed", "recheckedDrafts", "recheckFailed", "recheckRemaining"})
    out[key] = 0;
  return out;
}

json::Value interim(const store::Store& store, const std::string& project_id) {
  const std::int64_t drafts = draft_count(store, project_id);
  if (drafts == 0) return nothing_owed(0);
  throw AppError("RECHECK_UNAVAILABLE", "方案证据复核暂不可用");
}

}  // namespace

DraftRecheck interim_draft_recheck() {
  DraftRecheck r;
  r.project = [](const store::Store& store, const std::string& project_id, std::int64_t) {
    return interim(store, project_id);
  };
  r.photos = [](const store::Store& store, const std::string& project_id, const std::vector<std::string>& photo_ids,
                std::int64_t, std::int64_t) {
    return photo_ids.empty() ? nothing_owed(draft_count(store, project_id)) : interim(store, project_id);
  };
  return r;
}

void attach_recheck(json::Value& reply, const std::function<json::Value()>& recheck) {
  try {
    reply["recheck"] = recheck();
  } catch (const AppError& e) {
    reply["recheckError"] = json::Value{{"code", e.code()}, {"message", e.message()}};
  }
}

}  // namespace halvesta::images
