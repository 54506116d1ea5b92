// The memory trace: entries captured from retrieval items with the confirmation behind a confirmed
// one, and stored entries resolved against the memory as it is now.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "base/text.h"
#include "memory/memory.h"
#include "memory/memory_fixture.h"
#include "memory/memory_trace.h"
#include "store/json_text.h"

namespace memory_trace_test {

using namespace halvesta;
using namespace halvesta::agent;
using halvesta::json::Value;

namespace {

// Takes items through both halves of the trace: capture turns retrieval items into entries, and
// resolve compares such an entry with the current database. Between the two a test can change,
// exclude or delete rows and see what the entry still says.
class Trace : public halvesta::testing::MemoryFixture {
 protected:
  Trace() { db_.add_task("p", "t", "running", 1); }
  Value capture(const Value& items) {
    store::Lease db = db_.store().lease();
    return memory_trace::capture(db, items);
  }
  // Loads the task again on each call, so the entry is resolved against the task's current state.
  Value resolve(const Value& entry) {
    store::Lease db = db_.store().lease();
    const Task task = load(db, "t");
    return memory_trace::resolve(db, task, entry);
  }
  // The id must be a letter and one digit, since the digit becomes the day: c1 is dated before c2.
  // The command goes between single quotes in the SQL and so must not contain one.
  void journal(const std::string& id, const std::string& command, int changed) {
    db_.exec("INSERT INTO memory_commands VALUES('" + id + "','p','f','" + command + "'," + std::to_string(changed) +
             ",'{}','2026-02-0" + id.substr(1) + "T00:00:00+00:00')");
  }
  // Builds an item in the snake_case form that retrieval delivers, with every reference pointing
  // to project p.
  Value item(std::int64_t id, const std::string& status, const std::vector<std::int64_t>& evidence,
             const std::string& statement = "「暖色」") {
    Value refs = Value::array();
    for (std::int64_t e : evidence) refs.push_back({{"evidence_id", e}, {"project_id", "p"}});
    return {{"evidence_refs", refs}, {"memory_id", id}, {"origin", "rule_inferred"}, {"retrieval_reason", "keyword_ranked"},
            {"scope", "project_local"}, {"source_project_id", "p"}, {"statement", statement}, {"status", status}};
  }
};

}  // namespace

TEST(MemoryTraceIds, EvidenceIdsAreAscendingDistinctAndOfTheSourceProject) {
  // Negative numbers, strings and repeats drop out, and the rest is sorted: 9, 3, 3, -1, "x", 5
  // becomes 3, 5, 9.
  EXPECT_EQ(memory_trace::evidence_ids({{"evidenceIds", {9, 3, 3, -1, "x", 5}}}), (std::vector<std::int64_t>{3, 5, 9}));
  Value refs = Value::array({{{"evidence_id", 4}, {"project_id", "p"}}, {{"evidence_id", 2}, {"project_id", "q"}},
                             {{"evidence_id", 1}, {"project_id", "p"}}});
  // Without evidenceIds the references are used, and id 2 is dropped because it belongs to q while
  // the source project is p.
  EXPECT_EQ(memory_trace::evidence_ids({{"evidenceRefs", refs}, {"sourceProjectId", "p"}}), (std::vector<std::int64_t>{1, 4}));
  EXPECT_TRUE(memory_trace::evidence_ids({{"evidenceIds", nullptr}}).empty());
}

TEST_F(Trace, AConfirmedEntryCarriesTheLatestChangedConfirmation) {
  const std::int64_t h = hypothesis("「暖色」", "confirmed", "[1]");
  // The proposalId and taskId are what later tie this row to a RememberPreference command.
  const std::int64_t e = evidence("note", {{"explicitPreference", true}, {"hypothesisId", h}, {"note", "x"},
                                           {"proposalId", "s1"}, {"taskId", "t"}});
  journal("c1", R"({"type":"ConfirmHypothesis","hypothesisId":)" + std::to_string(h) + "}", 1);
  // Newer than c1 but marked as having changed nothing, so it must not replace c1 as the
  // confirmation.
  journal("c2", R"({"type":"ConfirmHypothesis","hypothesisId":)" + std::to_string(h) + "}", 0);
  Value items = Value::array({item(h, "confirmed", {e}), item(h, "unconfirmed", {e})});
  for (int i = 0; i < 10; ++i) items.push_back(item(100 + i, "unconfirmed", {}));
  Value trace = capture(items);
  ASSERT_EQ(trace.size(), 10u);
  EXPECT_EQ(trace[0]["confirmation"], (Value{{"action", "ConfirmHypothesis"}, {"createdAt", "2026-02-01T00:00:00+00:00"},
                                             {"requestId", "c1"}}));
  // The same memory has a confirmation in the journal, but an item that was unconfirmed when read
  // does not get it.
  EXPECT_TRUE(trace[1]["confirmation"].is_null());
  // A later remembered suggestion counts only with its own evidence row of the same task and suggestion.
  journal("c3", R"({"type":"RememberPreference","taskId":"t","proposalId":"other","statement":"x","expectedAccountId":null})", 1);
  EXPECT_EQ(capture(Value::array({item(h, "confirmed", {e})}))[0]["confirmation"]["requestId"], "c1");
  journal("c4", R"({"type":"RememberPreference","taskId":"t","proposalId":"s1","statement":"x","expectedAccountId":null})", 1);
  EXPECT_EQ(capture(Value::array({item(h, "confirmed", {e})}))[0]["confirmation"]["action"], "RememberPreference");
  // Without a reference to the evidence row, c4 cannot be linked to the hypothesis, and the older
  // direct confirmation applies again.
  EXPECT_EQ(capture(Value::array({item(h, "confirmed", {})}))[0]["confirmation"]["requestId"], "c1");
  EXPECT_EQ(capture(Value::object()), Value::array());
}

TEST_F(Trace, AStoredEntryResolvesAgainstTheMemoryAsItIsNow) {
  const std::int64_t e3 = note("a"), e4 = note("b"), e5 = note("c");
  const std::int64_t h = hypothesis("「暖色」", "confirmed");
  std::string applicability;
  for (int i = 0; i < 600; ++i) applicability += "夜";
  const std::int64_t stated = evidence("note", {{"applicability", applicability}, {"explicitPreference", true},
                                                {"hypothesisId", h}, {"note", "x"}});
  exclude(e5);
  db_.exec("DELETE FROM preference_evidence WHERE id=" + std::to_string(e4));
  // The repeated e5 is recorded once, which gives four ids: e3 and stated are available, e5 is
  // excluded and e4 is missing.
  Value entry = capture(Value::array({item(h, "confirmed", {e3, e5, e5, e4, stated})}))[0];
  Value r = resolve(entry);
  EXPECT_EQ(r["memoryTextVersion"], "verified");
  EXPECT_EQ(r["passage"], "「暖色」");
  EXPECT_EQ(r["currentStatus"], "confirmed");
  EXPECT_EQ(r["disabled"], false);
  EXPECT_EQ(r["sourceProjectTitle"], "项目");
  EXPECT_EQ(r["evidence"], (Value{{"available", 2}, {"excluded", 1}, {"missing", 1}, {"recorded", 4}}));
  // The 600 characters are cut to 500, counted in Unicode scalars, so no multi-byte character is
  // split.
  EXPECT_EQ(base::count_scalars(r["applicability"].get<std::string>()), 500u);
  // Another statement now, or no hash at all.
  db_.exec("UPDATE preference_hypotheses SET statement='「冷调」'");
  // The current text no longer matches the stored hash, so passage and applicability are withheld.
  // Showing them would present words that the task never read.
  r = resolve(entry);
  EXPECT_EQ(r["memoryTextVersion"], "changed");
  EXPECT_TRUE(r["passage"].is_null());
  EXPECT_TRUE(r["applicability"].is_null());
  entry.erase("statementSha256");
  EXPECT_EQ(resolve(entry)["memoryTextVersion"], "unrecorded");
  // Gone with its project.
  db_.exec("UPDATE projects SET deleted_at='t' WHERE id='p'");
  r = resolve(entry);
  // The hash was removed above, yet the answer is not "unrecorded": a deleted source project takes
  // precedence over the check of the text.
  EXPECT_EQ(r["memoryTextVersion"], "source_unavailable");
  for (const char* key : {"passage", "currentStatus", "disabled", "sourceProjectTitle", "evidence", "applicability"})
    EXPECT_TRUE(r[key].is_null()) << key;
  // This value comes from the entry itself, so it outlives the project, unlike the current values
  // in the loop above.
  EXPECT_EQ(r["statusAtRead"], "confirmed");
}

}  // namespace memory_trace_test
