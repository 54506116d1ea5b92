/*
 * Gives derived tests a store with the projects `p` and `q` and puts memory rows into it by plain
 * SQL, past the code under test. `note` and `keep` shape the detail JSON and hand it to
 * `evidence`, which inserts the row and returns its id. Nothing here learns or indexes, so a
 * hypothesis holds the evidence list it was given until the tested code recomputes it. The helpers
 * share `db_`, and `error_of` turns a thrown `AppError` into text that a test can compare.
 */
#pragma once
// A store with two projects and writers of evidence, hypotheses and journal rows as the memory
// writers leave them.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/project_store.h"

namespace halvesta::testing {

class MemoryFixture : public ::testing::Test {
 protected:
  MemoryFixture() {
    db_.add_project("p");
    db_.add_project("q");
  }
  // One evidence row; returns its id.
  std::int64_t evidence(const std::string& kind, const json::Value& detail, const std::string& project = "p") {
    // The counter gives each row its own `dedup_key`, so two notes with equal text stay two pieces
    // of evidence.
    db_.exec("INSERT INTO preference_evidence(project_id,photo_id,kind,detail_json,dedup_key,created_at) VALUES('" +
             project + "',NULL,'" + kind + "','" + json::canonical(detail) + "','k" + std::to_string(++keys_) +
             "','2026-01-01T00:00:00+00:00')");
    return db_.scalar_int("SELECT MAX(id) FROM preference_evidence");
  }
  std::int64_t note(const std::string& text, const std::string& status = "keep", const std::string& project = "p") {
    return evidence("note", {{"note", text}, {"status", status}}, project);
  }
  std::int64_t keep(const std::string& text, const std::string& project = "p") {
    return evidence("keep", {{"notes", json::Value::array({{{"note", text}, {"photo_id", "x"}}})},
                             {"photo_ids", json::Value::array({"x"})},
                             {"status", "keep"}},
                    project);
  }
  std::int64_t hypothesis(const std::string& statement, const std::string& status = "unconfirmed",
                          const std::string& evidence_ids = "[]", const std::string& project = "p") {
    db_.exec("INSERT INTO preference_hypotheses(project_id,statement,evidence_ids_json,status,created_at,updated_at) "
             "VALUES('" + project + "','" + statement + "','" + evidence_ids + "','" + status +
             "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    return db_.scalar_int("SELECT MAX(id) FROM preference_hypotheses");
  }
  void exclude(std::int64_t evidence_id) {
    db_.exec("INSERT OR REPLACE INTO memory_evidence_state VALUES(" + std::to_string(evidence_id) + ",1,'t')");
  }
  // Every memory table as one text: equal dumps mean nothing was written.
  std::string memory_dump() {
    // `total_changes()` counts row changes on the connection, so even a write that puts back equal
    // values alters the text.
    return db_.scalar(
        "SELECT (SELECT COALESCE(group_concat(id||statement||evidence_ids_json||counterexample_ids_json||status||"
        "updated_at,';'),'') FROM preference_hypotheses)||'|'||(SELECT COALESCE(group_concat(rowid||terms,';'),'') "
        "FROM memory_search)||'|'||(SELECT total_changes())");
  }
  std::string error_of(const std::function<void()>& work) {
    try {
      work();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "accepted";
  }
  ProjectStore db_;
  int keys_ = 0;
};

}  // namespace halvesta::testing
