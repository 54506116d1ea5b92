#pragma once
// A store with the application's schema in a fresh data root, and small writers that put rows in
// place the way the import and agent paths would, for tests of the formal write paths.
#include <cstdint>
#include <string>
#include <vector>

#include "store/db.h"
#include "support/temp_dir.h"

namespace halvesta::testing {

// The budget and usage columns of a task as the request handler writes them.
inline constexpr const char* kTaskBudgetJson =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
inline constexpr const char* kTaskUsageJson =
    R"({"modelTurns":0,"toolCalls":0,"inputEstimate":0,"outputEstimate":0,"cloudImages":0,"costMinorUsd":0})";

class ProjectStore {
 public:
  ProjectStore();
  store::Store& store() { return store_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void exec(const std::string& sql);
  std::string scalar(const std::string& sql);
  std::int64_t scalar_int(const std::string& sql) { return std::stoll(scalar(sql)); }

  // A project row at the given revision (no audit, no history).
  void add_project(const std::string& id, std::int64_t revision = 1, const std::string& title = "项目");
  // Photos with an undecided decision row each, imported in the given order.
  void add_photos(const std::string& project_id, const std::vector<std::string>& photo_ids);
  void set_decision(const std::string& project_id, const std::string& photo_id, const std::string& status);
  // A task as the request handler creates it, in `state`.
  void add_task(const std::string& project_id, const std::string& task_id, const std::string& state,
                std::int64_t base_revision);

  // Every row of every table that the formal write paths touch, as one text: two dumps are equal
  // exactly when nothing was written.
  std::string dump();

 private:
  TempDir dir_;
  store::Store store_;
};

}  // namespace halvesta::testing
