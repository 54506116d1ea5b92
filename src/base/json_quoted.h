#pragma once
// Stored values carried as texts inside request bodies: the canonical text of a value written as
// one string token in one pass (the writer lives with the canonical writer in json.cpp).
#include <string>

#include "base/json.h"

namespace halvesta::json {

// Appends the bytes of `append_string(out, canonical(value))` without the text in between.
// Throws JsonError where `canonical` would.
void append_canonical_quoted(std::string& out, const Value& value);

}  // namespace halvesta::json
