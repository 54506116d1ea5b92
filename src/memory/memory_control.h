#pragma once
// Memory commands: the one path through which the user edits preference memory. A request is
// read from its keyed or positional JSON form, checked against the embedded request schema, run
// in one "BEGIN IMMEDIATE" transaction, journalled by request id and answered with a receipt.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "store/db.h"

#include "memory/memory_control.records.h"

namespace halvesta::agent::memory_control {

std::string_view tag(const MemoryCommand& command);

// The typed readers; refusals are json::JsonError with the JSON reader's wording.
MemoryRequest read_request(const json::Value& value);
MemoryCommand read_command(const json::Value& value);
MemoryReceipt read_receipt(std::string_view text);

// The value form (keys sorted at every level, absent account id as null).
json::Value value_form(const MemoryRequest& request);
// Compact texts with the tag first and the fields in declared order.
std::string command_text(const MemoryCommand& command);
std::string receipt_text(const MemoryReceipt& receipt);
json::Ordered receipt_json(const MemoryReceipt& receipt);

// The embedded memory request schema text.
std::string_view request_schema_text();

// Empties the project's semantic index file before an observation purge; installed at start-up by
// the knowledge module (without one there is no index file to clear).
using IndexClearer = std::function<void(const store::Store& store, std::string_view project_id)>;
void set_index_clearer(IndexClearer clearer);

// Runs one request in its own transaction.
MemoryReceipt execute(const store::Store& store, const MemoryRequest& request);

// The reply of "execute_memory_command": {ok, data, error, requestId}.
json::Ordered reply(std::string_view request_id, const MemoryReceipt* receipt, const AppError* error);

// "correct_hypothesis" and "set_hypothesis_enabled": a fresh request, then the hypothesis as it
// reads after the change (a HypothesisView).
json::Ordered correct(const store::Store& store, std::string_view project_id, std::int64_t hypothesis_id,
                      std::string_view correction);
json::Ordered set_enabled(const store::Store& store, std::string_view project_id, std::int64_t hypothesis_id,
                          bool enabled);

}  // namespace halvesta::agent::memory_control
