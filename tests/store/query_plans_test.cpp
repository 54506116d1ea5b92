// Every statement the paths that run per photo imported, per command, per tool call and per board,
// page or projection read prepare finds its rows through an index, starting from what it was given.
// The statements are not listed here: a scripted run of those paths over a project of a few
// thousand photos gathers the texts the store prepares, and the plan of each is read back with
// EXPLAIN QUERY PLAN. A full scan of a table that grows with the project fails, and so does a
// walk of a project-wide index range (a search on the project alone), unless the statement is one
// of the few whose job is the whole project, listed below with the reason.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/store.h"
#include "base/digest.h"
#include "canvas/canvas_commands.h"
#include "canvas/snapshot.h"
#include "engine/projection.h"
#include "import/editor_bridge.h"
#include "import/resource_commands.h"
#include "platform/asset_scope.h"
#include "publishing/publication_preflight.h"
#include "store/project_view.h"
#include "support/canvas_rows.h"
#include "support/photo_fixture.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "support/publication_fixture.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace halvesta::store {
namespace {

using testing::ProjectStore;

constexpr const char* kBoard = "9b3e4c1a-2d5f-4a6b-8c7d-0e1f2a3b4c5d";

// The tables whose rows grow with a project's photos, commands, tasks, boards or publications.
const std::set<std::string> kGrowing = {
    "photos", "photo_decisions", "decision_events", "command_events", "command_history", "sequence_items",
    "source_assets", "asset_aliases", "asset_representations", "edit_variants", "renditions", "canvas_nodes",
    "boards", "board_annotations", "canvas_op_log", "canvas_command_events", "agent_tasks", "agent_steps",
    "tool_calls", "task_messages", "agent_checkpoints", "drafts", "draft_items", "board_draft_tasks",
    "evaluation_receipts", "memory_commands", "preference_evidence", "preference_hypotheses", "comparison_events",
    "publications", "publication_pages", "publication_frames", "publication_texts", "comment_threads",
    "photo_observations", "tamsel_chat_messages", "sequence_versions", "transfer_jobs"};

// Statements whose job is the whole project (or the whole of one of its lists), by a part of
// their text: a full read of the project view, its events and its sequence.
struct WholeRead {
  const char* text;
  const char* why;
};
const WholeRead kWholeReads[] = {
    {"WHERE p.project_id=? ORDER BY p.import_index", "the project view's photos, read once and then patched"},
    {"FROM photos WHERE project_id=? ORDER BY import_index", "the project view's photos, read once and then patched"},
    {"SELECT COUNT(*) FROM photos WHERE project_id=?", "the project view's photos, counted before that read"},
    {"FROM decision_events WHERE project_id=? ORDER BY created_at DESC", "the project view's event list"},
    {"FROM decision_events INDEXED BY idx_events_project_time WHERE project_id=?", "the project view's event list"},
    {"FROM sequence_items s JOIN asset_aliases al", "a book's unplaced count covers the whole sequence"},
    {"SELECT COUNT(*) FROM decision_events WHERE project_id=?", "the kept view's event count (formal edit path)"},
    {"FROM sequence_items WHERE project_id=? ORDER BY position", "the sequence, which every view carries whole"},
    {"FROM sequence_versions WHERE project_id=?", "the saved versions, which every view carries whole"},
    {"SELECT rowid,photo_id FROM photo_decisions WHERE project_id=?", "the kept edit state, read once"},
    {"FROM photo_decisions WHERE project_id=? ORDER BY", "the edit state's photos, read once"},
    {"FROM agent_tasks WHERE project_id=?", "the projection lists the project's newest tasks"},
    {"FROM drafts WHERE project_id=?", "the projection lists the project's newest drafts"},
};

bool whole_read(const std::string& sql) {
  for (const WholeRead& w : kWholeReads)
    if (sql.find(w.text) != std::string::npos) return true;
  return false;
}

// Statement aliases ("photos p") to their tables.
std::map<std::string, std::string> aliases(const std::string& sql) {
  static const std::set<std::string> keywords = {"ON", "WHERE", "JOIN", "LEFT", "INNER", "CROSS", "GROUP", "ORDER",
                                                 "LIMIT", "USING", "SET", "VALUES", "UNION", "AS", "NATURAL", "WINDOW",
                                                 "EXCEPT", "INTERSECT", "HAVING", "INDEXED", "NOT"};
  std::map<std::string, std::string> out;
  static const std::regex from(R"(\b(?:FROM|JOIN)\s+(\w+)(?:\s+(?:AS\s+)?(\w+))?)", std::regex::icase);
  for (std::sregex_iterator it(sql.begin(), sql.end(), from), end; it != end; ++it) {
    const std::string table = (*it)[1];
    out[table] = table;
    std::string alias = (*it)[2];
    std::string upper = alias;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!alias.empty() && !keywords.contains(upper)) out[alias] = table;
  }
  return out;
}

// What is wrong with the statement's plan: each step that reads a growing table whole, or walks a
// range of it that only the project bounds. Empty when the plan is sound.
std::vector<std::string> plan_faults(Lease& db, const std::string& sql) {
  std::vector<std::string> faults;
  Statement plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
  std::vector<std::string> steps;
  while (plan.step()) steps.push_back(plan.text_at(3));
  const auto names = aliases(sql);
  const auto table_of = [&](const std::string& name) {
    const auto it = names.find(name);
    return it == names.end() ? name : it->second;
  };
  bool sorted = false;
  for (const std::string& s : steps) sorted = sorted || s.find("USE TEMP B-TREE FOR ORDER BY") != std::string::npos;
  // An ordered read of a first few rows, or a MIN/MAX through an index, stops after one row or a few.
  static const std::regex limited(R"(\bLIMIT\b|\b(MIN|MAX)\()", std::regex::icase);
  const bool stops_early = std::regex_search(sql, limited) && !sorted;
  static const std::regex scan(R"(^SCAN (\w+)(?: USING (?:COVERING )?INDEX \w+)?$)");
  static const std::regex search(R"(^SEARCH (\w+) USING (?:COVERING )?INDEX (\w+) \((.*)\)$)");
  // A range after a given row or position (the rows added since, the redo steps) is bounded by it.
  static const std::regex project_only(R"(^project_id=\?$)");
  for (const std::string& s : steps) {
    std::smatch m;
    if (std::regex_match(s, m, scan) && kGrowing.contains(table_of(m[1]))) faults.push_back(s);
    if (std::regex_match(s, m, search) && kGrowing.contains(table_of(m[1])) &&
        std::regex_match(std::string(m[3]), project_only) && !stops_early)
      faults.push_back(s);
  }
  if (!faults.empty() && whole_read(sql)) faults.clear();
  return faults;
}

std::string faults_text(Lease& db, const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& sql : texts) {
    if (sql.rfind("PRAGMA", 0) == 0 || sql.rfind("EXPLAIN", 0) == 0) continue;
    for (const std::string& f : plan_faults(db, sql)) out += f + "\n    in: " + sql + "\n";
  }
  return out;
}

class QueryPlans : public ::testing::Test {
 protected:
  static constexpr int kPhotos = 3000;

  QueryPlans() {
    db_.add_project("p", 3);
    db_.add_project("q");
    store::Lease db = db_.store().lease();
    store::Transaction tx(db);
    testing::PhotoRow row;
    row.project_id = "p";
    for (int i = 1; i <= kPhotos; ++i) {
      row.id = "ph" + std::to_string(i);
      row.import_index = 100 + i;  // after the book's photos
      row.original_path = "/nonexistent/" + row.id + ".jpg";
      row.filename = row.id + ".jpg";
      row.content_sha256 = base::sha256_hex(row.id);
      testing::insert_photo(db, row);
      testing::insert_asset(db, "as" + std::to_string(i), "p", row.content_sha256, {row.id});
    }
    testing::insert_board(db, {.id = kBoard, .project_id = "p"});
    for (int i = 1; i <= 30; ++i)
      testing::insert_node(db, {.id = "n" + std::to_string(i), .board_id = kBoard, .node_type = "photo",
                                .z_order = i, .asset_id = "as" + std::to_string(i * 7)});
    tx.commit();
  }

  ProjectStore db_;
};

TEST_F(QueryPlans, ThePathsOfOnePhotoCommandToolCallAndReadStartFromWhatTheyAreGiven) {
  // A task over 20 photos, with a draft of 5 of them.
  db_.add_task("p", "t", "running", 3);
  db_.exec(R"(WITH RECURSIVE n(v) AS (SELECT 101 UNION ALL SELECT v+1 FROM n WHERE v<120)
              UPDATE agent_tasks SET allowed_ids_json=(SELECT json_group_array('ph'||v) FROM n) WHERE id='t')");
  const testing::TempDir cache("query-plans");
  {
    store::Lease db = db_.store().lease();
    testing::seed_publication_photos(db, "p", 20, cache.path(), false);
    db.exec(R"(INSERT INTO publications(id,project_id,title,created_at,updated_at) VALUES('pub','p','书','t','t');
               WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n WHERE v<20)
               INSERT INTO publication_pages(id,publication_id,page_number,created_at,updated_at)
               SELECT 'pg'||v,'pub',v,'t','t' FROM n;
               WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n WHERE v<20)
               INSERT INTO publication_frames(id,page_id,asset_id,created_at,updated_at)
               SELECT 'f'||v,'pg'||v,'p-as'||v,'t','t' FROM n;)");
  }
  const std::filesystem::path original = cache.path() / "new.jpg";
  testing::write_jpeg(original, 40, 30);

  const std::string board_revision = db_.scalar("SELECT revision FROM boards");
  store::PreparedTexts gathered;
  const auto run = [](const char* step, const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      ADD_FAILURE() << step << ": " << e.code() << " " << e.message();
    }
  };
  const store::Store& store = db_.store();
  store::snapshot(store, "p", false, EventTexts::Compact);
  run("import", [&] {
    const import::PreparedImport prepared{testing::prepared_photo(original, testing::digest_of('e')), {}};
    import::import_photo(store, "p", prepared);
    import::import_photo(store, "p", prepared);  // the same original again: found, skipped
  });
  run("view after import", [&] { store::snapshot(store, "p", false, EventTexts::Compact); });
  run("board", [&] { canvas::snapshot_text(store, "p", kBoard); });
  run("canvas command", [&] {
    json::Value request = json::parse(
        R"({"schemaVersion":3,"commandId":"00000000-0000-4000-8000-000000000001","idempotencyKey":"k",)"
        R"("projectId":"p","boardId":")" + std::string(kBoard) + R"(","baseRevision":)" + board_revision + R"(,"operations":[{"opId":)"
        R"("00000000-0000-4000-8000-000000000002","action":{"type":"MoveNodes","data":{"boardId":")" +
        std::string(kBoard) + R"(","nodeIds":["n1"],"dx":5,"dy":1}}}]})");
    canvas::canvas_execute(store, canvas::read_request(request));
    canvas::snapshot_text(store, "p", kBoard);
  });
  run("tool calls", [&] {
    store::Lease db = store.lease();
    store::Transaction tx(db);
    agent::Task task = agent::load(db, "t");
    agent::tools::execute(db, task, {"c1", "list_photos", {{"limit", 10}}});
    agent::tools::execute(db, task, {"c2", "get_project_context", json::Value::object()});
    tx.commit();
  });
  run("projection", [&] { agent::engine::projection_filtered(store, "p", {std::nullopt, true}); });
  run("editor versions", [&] {
    platform::AssetScope assets;
    import::list_editor_versions(store, "p", assets);
  });
  run("preflight", [&] { publishing::preflight(store, "p", "pub", std::nullopt); });
  run("relink", [&] { import::relink_photo(store, "p", "ph5", 4, [] { return std::nullopt; }); });

  const std::vector<std::string> texts = gathered.texts();
  EXPECT_GT(texts.size(), 50u);
  // Each path ran to its reads: the import's lookup, the board's sources, the scope's photos, the
  // projection's tasks, the editors' renditions, the book's frames, the relink's photo.
  for (const char* part : {"WHERE project_id=? AND original_path=?", "FROM canvas_nodes n JOIN source_assets a",
                           "p.id IN(SELECT value FROM json_each(?)) ORDER BY d.rating DESC", "FROM agent_tasks",
                           "FROM renditions r JOIN edit_variants v", "FROM publication_frames",
                           "SELECT 1 FROM photos WHERE id=? AND project_id=?"}) {
    bool found = false;
    for (const std::string& t : texts) found = found || t.find(part) != std::string::npos;
    EXPECT_TRUE(found) << part;
  }
  store::Lease db = db_.store().lease();
  EXPECT_EQ(faults_text(db, texts), "");
}

TEST_F(QueryPlans, TheCheckFailsOnAStatementThatScansOrWalksTheProject) {
  store::Lease db = db_.store().lease();
  struct Case {
    const char* sql;
    bool faulty;
  };
  const Case cases[] = {
      {"SELECT id FROM photos WHERE filename=?", true},
      {"SELECT p.id FROM photos p JOIN photo_decisions d ON d.photo_id=p.id WHERE d.rating>?", true},
      {"SELECT id FROM photos WHERE project_id=? AND filename=?", true},
      {"SELECT id FROM photos WHERE project_id=? AND id IN(SELECT value FROM json_each(?))", true},
      {"SELECT id FROM photos WHERE +project_id=? AND id IN(SELECT value FROM json_each(?))", false},
      {"SELECT id FROM photos WHERE id=? AND project_id=?", false},
      {"SELECT id FROM photos WHERE project_id=? AND original_path=?", false},
      {"SELECT MAX(import_index) FROM photos WHERE project_id=?", false},
      {"SELECT id FROM projects", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!plan_faults(db, c.sql).empty(), c.faulty) << c.sql;
}

}  // namespace
}  // namespace halvesta::store
