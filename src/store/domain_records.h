#pragma once
// The declarations of the project records (base/record): each record's fields once, in declared
// order. Their text forms, readers and row mappings (store/domain.cpp) follow from them, and so do
// the forms of the records that hold them. The six project-view records are read from their object
// form alone, unknown members skipped.
#include "base/record.h"
#include "store/domain.h"

namespace halvesta::store {

namespace records {
using record::field;
constexpr auto kSkip = record::UnknownKeys::Skip;
}  // namespace records

}  // namespace halvesta::store

#include "store/domain.declarations.h"

