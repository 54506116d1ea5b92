#pragma once
// The publication records the interface lists, the page-size rule, and the table-level queries of
// the publication list and the pages view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

#include "publishing/publishing.records.h"

namespace halvesta::publishing {

// Declared-order writers.
json::Ordered to_json(const Publication& p);
json::Ordered to_json(const PublicationFrame& f);
json::Ordered to_json(const PublicationPage& p);
// The key-sorted value form (the Create result inside a receipt).
json::Value to_value(const Publication& p);
// Reads a `Publication` from an object (unlisted keys skipped, all seven required) or an array of
// its seven values; throws json::JsonError.
Publication read_publication(const json::Value& value);

// Both sizes finite and from 50 to 2000 mm inclusive, else "VALIDATION_ERROR".
void validate_page_size(double width_mm, double height_mm);

// Every publication of the project, oldest first (archived projects' included).
std::vector<Publication> publication_list(const store::Store& store, std::string_view project_id);
// The pages of one publication in page order with their frames and thumbnail paths.
std::vector<PublicationPage> publication_pages(const store::Store& store, std::string_view project_id,
                                               std::string_view publication_id);

}  // namespace halvesta::publishing
