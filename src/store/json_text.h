#pragma once
// The JSON texts every formal write path stores and compares: request fingerprints, the compact
// text of stored values and records, and the error value of a JSON failure.
#include <string>

#include "base/json.h"
#include "store/domain.h"

namespace halvesta::store {

// SHA-256, as 64 lower-case hex digits, of the canonical text of `value` (members sorted at every
// level). A record is fingerprinted through its JSON value. Values read from JSON text always
// succeed; one built in memory holding a non-finite float or invalid UTF-8 fails with
// `serialization`.
std::string fingerprint(const json::Value& value);

// The error value of a JSON reading or writing failure: "VALIDATION_ERROR" with the failure's own
// text, not retriable.
AppError serialization(const json::JsonError& failure);

// Compact JSON text: canonical for a JSON value (lists included: pass them as a `json::Value`);
// for a record, its declared-order form as built member by member. Writer failures become
// `serialization`.
std::string encode(const json::Value& value);
std::string encode(const json::Ordered& record);
// The canonical text of a value built in insertion order (members sorted while writing): the same
// text as `encode` of that value, without converting it first.
std::string encode_canonical(const json::Ordered& value);

}  // namespace halvesta::store
