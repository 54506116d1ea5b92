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

namespace halvesta::publishing {

// One publication as the interface sees it; snake-case keys.
struct Publication {
  std::string id;
  std::string project_id;
  std::string pub_type;
  std::string title;
  std::string state;
  std::string created_at;
  std::int64_t revision = 1;
};

struct PublicationFrame {
  std::string id;
  double x_mm = 0;
  double y_mm = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::string fit_mode;
  std::optional<std::string> thumbnail_path;
};

struct PublicationPage {
  std::string id;
  std::int64_t page_number = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::vector<PublicationFrame> frames;
};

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
