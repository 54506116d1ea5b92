/*
 * Writes JSON values as canonical or insertion-order text and turns a writer's json::JsonError
 * into an AppError; fingerprints hash the canonical text, so they fail the same way.
 */
#include "store/json_text.h"

#include "base/digest.h"

namespace halvesta::store {

std::string fingerprint(const json::Value& value) { return base::sha256_hex(encode(value)); }

AppError serialization(const json::JsonError& failure) { return AppError("VALIDATION_ERROR", failure.what()); }

std::string encode(const json::Value& value) {
  try {
    return json::canonical(value);
  } catch (const json::JsonError& e) {
    throw serialization(e);
  }
}

std::string encode_canonical(const json::Ordered& value) {
  try {
    return json::canonical(value);
  } catch (const json::JsonError& e) {
    throw serialization(e);
  }
}

// Member order shows in this text: {b, a} and {a, b} encode differently here but alike through
// `encode_canonical`.
std::string encode(const json::Ordered& record) {
  try {
    return json::write(record);
  } catch (const json::JsonError& e) {
    throw serialization(e);
  }
}

}  // namespace halvesta::store
