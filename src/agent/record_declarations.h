#pragma once
// The declarations of the agent records (base/record): each record's fields once, in declared
// order, with their rules, as agent/types.records.json lists them. Their text and value forms
// (agent/types.cpp) and their reader (agent/record_reader.h) follow from them.
#include "agent/types.h"
#include "base/record.h"

// Written by the build from agent/types.records.json.
#include "agent/types.declarations.h"
