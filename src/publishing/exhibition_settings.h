#pragma once
// An exhibition's viewing distance and hanging centre line inside a publication's `spec_json`.
// Pure: the caller reads and writes the column.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "publishing/publication_commands.h"

namespace halvesta::publishing::publication_spec {

// The two figures of a stored text; a missing, non-numeric or out-of-range figure, and a text that
// is not a JSON object, read as absent.
ExhibitionSpec read(std::string_view spec_json);
// The new text: the old object (or an empty one) with both keys set or removed, compact with
// sorted keys. "VALIDATION_ERROR" on an out-of-range value, the viewing distance checked first.
std::string store(std::string_view spec_json, const ExhibitionSpec& spec);
// Sets `key` to `value`, or removes it when absent.
void place(json::Value& object, const char* key, const std::optional<double>& value);

}  // namespace halvesta::publishing::publication_spec
