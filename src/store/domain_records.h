#pragma once
// The declarations of the project records (base/record): each record's fields once, in declared
// order, as store/domain.records.json lists them. Their text forms, readers and row mappings
// (store/domain.cpp) follow from them, and so do the forms of the records that hold them. The six
// project-view records are read from their object form alone, unknown members skipped.
#include "base/record.h"
#include "store/domain.h"

// Written by the build from store/domain.records.json.
#include "store/domain.declarations.h"

