#pragma once
// The four photography-knowledge tools of an agent task: the general knowledge search over the
// built-in method notes and the cloud service, and the photographer, photobook and series
// look-ups of the cloud service. Every result is marked as neither instructions nor visual
// evidence; failures of the service or the account stand inside the result, so a call fails only
// for a name that is not one of the four.
#include <string_view>

#include "base/json.h"
#include "knowledge/cloud_client.h"

namespace halvesta::agent::knowledge {

// True exactly for "search_photography_knowledge", "search_photographers",
// "get_photobook_structure" and "compare_photography_series" (case matters).
bool is_tool(std::string_view name);

// Runs one call and adds the echoed query (at most 200 characters). `client` is the task's
// knowledge client, or null. Throws AppError "UNKNOWN_TOOL" "未知知识工具" for any other name.
json::Value execute(std::string_view name, const json::Value& arguments, const KnowledgeClient* client);

}  // namespace halvesta::agent::knowledge
