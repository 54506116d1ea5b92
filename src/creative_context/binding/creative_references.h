#pragma once
// What a task consulted, as the task projection lists it: the earlier creative work it read, the
// photography knowledge its knowledge tools returned and (after them) the preference memories it
// read. Reads only, on the caller's connection.
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::creative {

// The task's reference records (objects written with their keys in byte order), at most 40: one
// per reference key drawn from its first 100 creative-context and knowledge receipts (the later
// record of a key replaces the earlier), in ascending key order, then its memory reads. A receipt
// that does not read as a tool result fails the whole call (`contract_error`).
std::vector<json::Value> references(store::Lease& db, std::string_view task_id);

// The entity objects a knowledge tool's result names (photobooks, photographers, the two compared
// series); empty for other tools or shapes.
std::vector<json::Value> knowledge_entities(std::string_view tool, const json::Value& result);

}  // namespace halvesta::agent::creative
