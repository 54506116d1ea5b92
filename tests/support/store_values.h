#pragma once
// Reading single values out of a store in tests.
#include <cstdint>
#include <string>

#include "store/db.h"

namespace halvesta::testing {

// The first column of the first row in SQLite's text form ("NULL" for null); throws the no-rows
// error when the query returns nothing.
std::string scalar(store::Lease& db, const std::string& sql);
std::string scalar(const store::Store& store, const std::string& sql);
inline std::int64_t scalar_int(const store::Store& store, const std::string& sql) { return std::stoll(scalar(store, sql)); }
inline std::int64_t scalar_int(store::Lease& db, const std::string& sql) { return std::stoll(scalar(db, sql)); }

}  // namespace halvesta::testing
