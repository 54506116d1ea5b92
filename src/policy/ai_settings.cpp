/*
 * Gives the AI settings records their JSON form, reads a consent request, and keeps the
 * quality-first switch in the ai_settings row of user 'local'.
 */
#include "policy/ai_settings.h"

#include "agent/record_reader.h"
#include "base/record.h"
#include "store/domain.h"

// Each record's fields, once: the text forms and the request's reader follow.
#include "policy/ai_settings.declarations.h"

namespace halvesta::agent {

json::Ordered text(const ObservationModelConfig& r) { return record::ordered(r); }
json::Ordered text(const AiConfig& r) { return record::ordered(r); }
json::Ordered text(const ConsentView& r) { return record::ordered(r); }

ConsentRequest read_consent_request(const json::Ordered& v) { return reader::read_record<ConsentRequest>(v); }

namespace policy::ai_settings {

bool quality_first(store::Lease& db) {
  // The inner SELECT is a scalar, so a missing row becomes NULL and then 0; the outer one still
  // yields a row, which is why require_row() fits here.
  auto st = db.prepare("SELECT COALESCE((SELECT quality_first FROM ai_settings WHERE user_id='local'),0)");
  st.require_row();
  return st.int64_at(0) != 0;
}

bool quality_first(const store::Store& store) {
  store::Lease db = store.lease();
  return quality_first(db);
}

void set_quality_first(const store::Store& store, bool on) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  // The upsert changes only these two columns, so an existing row keeps its other settings.
  db.prepare(
        "INSERT INTO ai_settings(user_id,quality_first,updated_at) VALUES('local',?,?) ON CONFLICT(user_id) DO UPDATE "
        "SET quality_first=excluded.quality_first,updated_at=excluded.updated_at")
      .bind(1, on ? 1 : 0)
      .bind(2, store::timestamp())
      .run();
  tx.commit();
}

}  // namespace policy::ai_settings
}  // namespace halvesta::agent
