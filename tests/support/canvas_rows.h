#pragma once
// Board rows written straight into the canvas tables, as the canvas command pipeline writes them,
// and the master assets that photo nodes show.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

namespace halvesta::testing {

struct BoardRow {
  std::string id = {};
  std::string project_id = {};
  std::string title = {};  // the id when empty (titles are unique per project)
  std::string state = "draft";
  std::optional<std::string> owning_task_id = {};
  std::string created_at = "2026-01-01T10:00:00+00:00";
  std::string updated_at = "2026-01-01T10:00:00+00:00";
};
void insert_board(store::Lease& db, const BoardRow& row);

struct NodeRow {
  std::string id = {};
  std::string board_id = {};
  std::string node_type = "text";
  double x = 10;
  double y = 20;
  double width = 100;
  double height = 50;
  double rotation = 0;
  std::int64_t z_order = 0;
  std::optional<std::string> asset_id = {};
  std::optional<std::string> content_json = {};
  bool locked = false;
  bool visible = true;
  std::optional<std::string> children_json = {};  // a group's or connector's child ids
};
void insert_node(store::Lease& db, const NodeRow& row);

struct AnnotationRow {
  std::string id = {};
  std::string board_id = {};
  std::string body = "note";
  bool resolved = false;
  bool visible = true;
  std::string created_at = "2026-01-01T10:00:00+00:00";
};
void insert_annotation(store::Lease& db, const AnnotationRow& row);

// A master asset of the project with its content digest, and the photos that stand for it.
void insert_asset(store::Lease& db, const std::string& id, const std::string& project_id,
                  const std::string& content_sha256, const std::vector<std::string>& photo_ids);

}  // namespace halvesta::testing
