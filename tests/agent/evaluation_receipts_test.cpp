// The values stored beside each evaluation receipt (`evaluation_receipts`) agree with what SQLite
// extracts from the receipt text itself: for receipts stored before the table existed (filled by
// its migration) and for receipts stored since (filled by the insert trigger), in receipt order.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "agent/receipts.h"
#include "store/db.h"
#include "store/migrations.h"
#include "support/temp_dir.h"

namespace halvesta::agent {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs a query and returns every value as tagged text, so that two result sets can be compared
// with a plain `==`.
Rows rows(store::Store& s, const std::string& sql) {
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  Rows out;
  while (st.step()) {
    auto& row = out.emplace_back();
    for (int i = 0; i < st.column_count(); ++i) {
      // Each value with its storage class, so a number never equals the text of its digits.
      const int type = sqlite3_column_type(st.raw(), i);
      // The type is read before the text because SQLite leaves the type undefined once a value has
      // been converted. The byte count is read after it, so it measures the converted text. A NULL
      // gives a null pointer here, which the branch below never turns into a string.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), i));
      row.push_back(type == SQLITE_NULL ? "NULL"
                                        : std::string(type == SQLITE_INTEGER ? "i:" : type == SQLITE_FLOAT ? "r:" : "t:") +
                                              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), i))));
    }
  }
  return out;
}

// The values read straight from the receipt texts with the receipts module's expressions.
Rows from_receipt_texts(store::Store& s) {
  using receipts::extraction;
  const std::string draft = extraction("$.result.draft_id");
  // The cast to BLOB makes `length` count bytes: 方案 is 2 characters but 6 bytes. `summary_json` is
  // compared as text, so the keys must stand here in the same order as in the stored summaries.
  // Sorting by `rowid` gives the receipt order that `seq` has to reproduce.
  return rows(s, "SELECT c.task_id, c.call_id, length(CAST(c.result_json AS BLOB)), " + draft +
                     ", json_object('draft'," + draft + ",'revision'," + extraction("$.result.draft_revision") +
                     ",'revision_kind'," + receipts::type_of("$.result.draft_revision") + ",'count'," +
                     extraction("$.result.count") + ",'observed'," + extraction("$.result.metrics.observed") +
                     ",'unobserved'," + extraction("$.result.metrics.unobserved") + ",'page'," +
                     extraction("$.result.metrics.evidence_contracts.current_page_tier") + ",'detail'," +
                     extraction("$.result.metrics.evidence_contracts.current_detail_tier") + ",'other_version'," +
                     extraction("$.result.metrics.evidence_contracts.other_prompt_version") + ",'other_tool'," +
                     extraction("$.result.metrics.evidence_contracts.other_tool") + ",'pairs'," +
                     extraction("$.result.metrics.cross_contract_adjacent_pairs") + ",'omitted'," +
                     receipts::array_length("$.result.omitted_visual_evidence") +
                     ") FROM tool_calls c WHERE c.tool_name='evaluate_draft' AND " + receipts::evaluation_filter() +
                     " ORDER BY c.rowid");
}

// The other side of the comparison; its columns must stay in the same order as those of
// `from_receipt_texts`.
Rows stored(store::Store& s) {
  return rows(s, "SELECT task_id, call_id, size, draft_id, summary_json FROM evaluation_receipts ORDER BY seq");
}

// Receipt texts that stress the extraction: every value kind where a count, a revision or a draft
// id is read, and rows that are not evaluations at all.
struct Receipt {
  // The tool name varies because a well-formed evaluation stored under another tool must not be
  // picked up.
  const char* tool;
  std::string text;
};

// `members` is pasted straight after the `mode` member, so it has to begin with a comma.
std::string evaluation(const std::string& members) {
  return R"({"callId":"c","ok":true,"result":{"mode":"structured_local_evaluation")" + members +
         R"(},"error":null,"observationRefs":[],"durationMs":3,"billingEstimate":0})";
}

// Twelve receipts, of which the first seven are evaluations and the last five are not. The test
// relies on this split and on the order: row 0 carries the tagged draft id and row 6 the 600,000
// bytes of padding. `tag` goes into some draft ids to tell the two batches apart.
std::vector<Receipt> receipts_table(const std::string& tag) {
  const std::string metrics =
      R"("metrics":{"observed":2,"unobserved":1,"evidence_contracts":{"current_page_tier":1,"current_detail_tier":1,)"
      R"("other_prompt_version":0,"other_tool":0},"cross_contract_adjacent_pairs":0})";
  // Among the evaluations, `ok` may be the number 1 as well as true, and the draft id may be an
  // object, a number or absent. One count, 18446744073709551616, is too large for a 64-bit
  // integer. Both sides must agree on whatever SQLite makes of these.
  return {
      {"evaluate_draft", evaluation(R"(,"draft_id":"d-)" + tag + R"(","draft_revision":2,"count":3,)" + metrics +
                                    R"(,"omitted_visual_evidence":[{"photo_id":"p1"}],"item_facts":[])")},
      {"evaluate_draft", evaluation(R"(,"draft_id":{"nested":[1,2]},"draft_revision":2.0,"count":-1,)" + metrics)},
      {"evaluate_draft", evaluation(R"(,"draft_id":7,"draft_revision":"3","count":2.5,"omitted_visual_evidence":{})")},
      {"evaluate_draft", evaluation(R"(,"draft_revision":[1],"count":18446744073709551616,"metrics":[])")},
      {"evaluate_draft", evaluation(R"(,"draft_id":"方案\"引号\u0001)" + tag + R"(","draft_revision":null,"count":true)")},
      {"evaluate_draft", R"({"ok":1,"result":{"mode":"structured_local_evaluation","draft_id":"plain-)" + tag + R"("}})"},
      {"evaluate_draft", evaluation(R"(,"draft_id":"d-x","count":1e3,"metrics":{"observed":1.5E2},"x":"y")") +
                             std::string(600'000, ' ')},
      // Not evaluations: never stored.
      {"evaluate_draft", R"({"ok":false,"result":{"mode":"structured_local_evaluation","draft_id":"no"}})"},
      {"evaluate_draft", R"({"ok":true,"result":{"mode":"other","draft_id":"no"}})"},
      {"evaluate_draft", R"({"ok":true,"result":{"mode":"structured_local_evaluation")"},
      {"evaluate_draft", R"(["ok",true])"},
      {"list_photos", evaluation(R"(,"draft_id":"no")")},
  };
}

// Call ids are numbered from `n`, so a second batch for the same task needs a start value beyond
// the numbers already used.
void insert(store::Store& s, const std::string& task, const std::vector<Receipt>& table, int n = 0) {
  store::Lease db = s.lease();
  for (const Receipt& r : table)
    db.prepare("INSERT INTO tool_calls VALUES(?,?,?,'fp',?)")
        .bind(1, task)
        .bind(2, task + "-call-" + std::to_string(n++))
        .bind(3, r.tool)
        .bind(4, r.text)
        .run();
}

TEST(EvaluationReceiptsTest, StoredValuesAgreeWithTheReceiptTextsBeforeAndAfterTheMigration) {
  testing::TempDir dir("halvesta-receipts");
  const auto path = dir / "projects.sqlite";
  const auto& all = store::migrations();
  // Ends up as the number of migrations ahead of the first one with version 40 or higher.
  std::size_t before = 0;
  while (all[before].version < 40) ++before;
  {
    store::OpenOptions options;
    // Opening with only the earlier migrations gives a database in which receipts can be stored
    // before `evaluation_receipts` exists.
    options.migrations = all.first(before);
    store::Store s = store::Store::open(path, options);
    {
      // The inner block ends this lease before `insert` takes its own.
      store::Lease db = s.lease();
      db.exec(
          "INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p', 'P', 't', 't');"
          "INSERT INTO agent_tasks (id, project_id, goal, base_revision, allowed_ids_json, selected_ids_json, "
          "target_count, state, reason, budget_json, usage_json, created_at, updated_at) VALUES "
          "('t1', 'p', 'g', 1, '[]', '[]', 1, 'completed', '', '{}', '{}', 't', 't'),"
          "('t2', 'p', 'g', 1, '[]', '[]', 1, 'completed', '', '{}', '{}', 't', 't');");
    }
    insert(s, "t1", receipts_table("old"));
    // Closed before the same file is opened again below.
    s.close();
  }
  // With the default options the remaining migrations run, and they must fill the table from the
  // seven evaluations already stored.
  store::Store s = store::Store::open(path);
  EXPECT_EQ(stored(s), from_receipt_texts(s));
  // The size is checked as well because two empty results would also be equal.
  ASSERT_EQ(stored(s).size(), 7u);

  // From here on the insert trigger fills the table, with the same receipt shapes under another
  // task.
  insert(s, "t2", receipts_table("new"));
  // Numbering starts at 100 because t1 already holds calls 0 to 11.
  insert(s, "t1", {{"evaluate_draft", evaluation(R"(,"draft_id":"later")")}}, 100);
  const Rows values = stored(s);
  EXPECT_EQ(values, from_receipt_texts(s));
  // Seven old receipts, seven new ones and the late one for t1 make 15.
  ASSERT_EQ(values.size(), 15u);
  EXPECT_EQ(values[14][1], "t:t1-call-100");  // a later receipt of t1 comes after every receipt of t2
  EXPECT_EQ(values[0][3], "t:d-old");
  // `substr(2)` removes the `i:` tag that `rows` puts before an integer.
  EXPECT_GT(std::stoll(values[6][2].substr(2)), 600'000);

  // Like the receipts, the values are never changed.
  store::Lease db = s.lease();
  // `SET size=size` would change no value and is refused all the same. The table must hold rows at
  // this point, since SQLite triggers fire once per affected row.
  for (const char* sql : {"UPDATE evaluation_receipts SET size=size", "DELETE FROM evaluation_receipts"}) {
    try {
      db.exec(sql);
      ADD_FAILURE() << sql;
    } catch (const AppError& e) {
      EXPECT_NE(e.message().find("tool receipts are immutable"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace halvesta::agent
