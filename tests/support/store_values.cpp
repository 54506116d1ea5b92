/*
 * Runs a query through a lease and returns the first column of its first row as text.
 */
#include "support/store_values.h"

namespace halvesta::testing {

std::string scalar(store::Lease& db, const std::string& sql) {
  store::Statement st = db.prepare(sql);
  st.require_row();
  if (st.is_null_at(0)) return "NULL";
  // Text is fetched before the byte count, since the conversion to text can change the length; the
  // count keeps embedded NULs.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 0)));
}

std::string scalar(const store::Store& store, const std::string& sql) {
  store::Lease db = store.lease();
  return scalar(db, sql);
}

}  // namespace halvesta::testing
