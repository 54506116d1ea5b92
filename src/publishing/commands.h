#pragma once
// The bodies of the publication commands of the interface: the three entry commands that end in
// the engine, and the read commands' replies.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "platform/dialogs.h"
#include "publishing/publishing.h"
#include "store/db.h"

namespace halvesta::publishing {

// "pub_execute": the envelope as sent, under its own project's scope; the receipt.
json::Ordered pub_execute(const store::Store& store, const json::Value& request);
// "pub_create": a one-operation Create under a fresh publication id; the created publication.
Publication pub_create(const store::Store& store, std::string_view project_id, const json::Value& cmd);
// "pub_generate": a one-operation Generate at the publication's current revision; the number of
// content pages made.
std::int64_t pub_generate(const store::Store& store, std::string_view project_id, const json::Value& cmd);

json::Ordered pub_list(const store::Store& store, std::string_view project_id);
json::Ordered pub_pages(const store::Store& store, std::string_view project_id, std::string_view publication_id);
json::Ordered pub_layout(const store::Store& store, std::string_view project_id, std::string_view publication_id);
json::Ordered pub_versions(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                           std::optional<std::int64_t> before);
json::Ordered pub_version(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                          std::string_view version_id);
// "pub_export": the receipt of the written worklist, or null when the dialog was cancelled.
json::Ordered pub_export(const store::Store& store, platform::Dialogs& dialogs, std::string_view project_id,
                         std::string_view publication_id);
json::Ordered pub_preflight(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                            std::optional<std::int64_t> min_ppi);

}  // namespace halvesta::publishing
