#pragma once
// A check of stored JSON text against the canonical writer (base/json.h).
#include <string_view>

namespace halvesta::json {

// Whether `text` is exactly what `canonical(parse(text))` gives, decided in one pass without
// building a value, so stored canonical texts can be passed on as they are. Conservative: false
// for anything it does not prove canonical (floats, escapes in keys, deep nesting, invalid text),
// for which the caller parses and writes again.
bool is_canonical(std::string_view text);

}  // namespace halvesta::json
