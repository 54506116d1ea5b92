#pragma once
// The deep delete of an archived project: its working data leaves the database, the append-only
// audit tables and the `projects` row stay, and the row is marked purged.
#include <string_view>

#include "store/db.h"

namespace halvesta::store {

// In one deferred transaction with foreign-key checks deferred to the commit. The tables emptied
// are read from the live schema: every table with a `project_id` column except `projects` and the
// append-only tables (those with a trigger refusing DELETE); rows of other tables that reference
// a removed row go with it. Rows that an append-only row still refers to, directly or through
// other kept rows, are left in place, so the audit trail keeps every row it names and the commit
// finds no dangling reference. Fails with "NOT_FOUND" "项目不存在", "PROJECT_NOT_ARCHIVED"
// "请先归档项目，再删除" or "DATABASE"; every failure leaves the database unchanged.
void delete_project(const Store& store, std::string_view project_id);

}  // namespace halvesta::store
