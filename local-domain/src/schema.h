#pragma once
// The one JSON Schema check of the system: a closed subset of the draft 2020-12 vocabulary.
#include "base/json.h"

namespace halvesta::local_domain {

// Whether `instance` satisfies `schema`. A schema must be an object whose keywords all belong to
// the supported subset ($id, $schema, title, description, const, enum, oneOf, anyOf, type,
// minimum, maximum, minLength, maxLength, minItems, maxItems, uniqueItems, items, required,
// properties, additionalProperties); any other keyword makes that schema object refuse every
// instance. Integers and floating-point numbers stay apart (3 is not 3.0). Never fails.
bool valid(const json::Value& schema, const json::Value& instance);

}  // namespace halvesta::local_domain
