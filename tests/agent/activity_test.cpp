// The activity sections of a task view, from step and receipt rows written as their writers write
// them (steps through `step`, receipts as the tool wrapper stores a ToolResult).
#include "agent/projection/activity.h"

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/fixture_rows.h"
#include "agent/store.h"
#include "store/json_text.h"

namespace halvesta::agent::activity {
namespace {

using json::Value;
using testing::AgentStoreTest;

// Writes step and receipt rows for task t1 and checks what each section of the activity view
// derives from them. Steps go in through `step` in a committed transaction and receipts as encoded
// ToolResult text, while odd states and broken rows are set by plain SQL. `section` then loads the
// task anew and hands it to the section under test, so a change to agent_tasks shows at the next
// call. Rows pile up within a test, and many checks rest on that: a later step of the same kind
// has to replace or hide an earlier one.
class ActivityTest : public AgentStoreTest {
 protected:
  // The scope holds p9, which the store has no photo row for, and leaves out q1, which exists in
  // the other project. The scope tests need both. The reason text is the one the budget stop steps
  // are compared with.
  ActivityTest() {
    db_.add_task("proj-1", "t1", "paused", 4);
    db_.exec(R"(UPDATE agent_tasks SET allowed_ids_json='["p1","p2","p3","p9"]', reason='预算用完' WHERE id='t1')");
  }
  void add_step(const std::string& kind, const Value& body) {
    // The callback returns 0 because `in_tx` keeps its result in a variable before the commit,
    // which a void callback would not allow.
    in_tx([&](store::Lease& db) {
      step(db, "t1", kind, body, "摘要");
      return 0;
    });
  }
  // `ok`, `result` and `error` are independent, so a failed receipt can still carry a result, as
  // k3 does below.
  void add_receipt(const std::string& call, const std::string& tool, const std::optional<Value>& result, bool ok = true,
                   const std::optional<ToolError>& error = std::nullopt) {
    ToolResult r;
    r.callId = call;
    r.ok = ok;
    r.result = result;
    r.error = error;
    testing::insert_receipt(db_, "t1", call, tool, store::encode(text(r)));
  }
  // The memory section with reads shown as recorded: a retrieval's hypotheses by id alone.
  static Value trace_of(const Value& hypotheses) {
    Value out = Value::array();
    // A hypothesis without an id still gives an entry, with a null memoryId.
    for (const Value& h : hypotheses) out.push_back(Value{{"memoryId", h.value("id", Value(nullptr))}});
    return out;
  }
  // Hides the namespace function inside the tests, so that `section(memory_trace)` gets a callable
  // taking just the lease and the task. The first callback turns a retrieval's hypotheses into
  // reads, and the second passes a recorded read through unchanged.
  static Value memory_trace(store::Lease& db, const Task& task) {
    return activity::memory_trace(db, task, {trace_of, [](store::Lease&, const Task&, const Value& read) { return read; }});
  }
  // Loads the task and runs the section in one transaction, so both see the same rows.
  template <typename F>
  auto section(F&& f) {
    return in_tx([&](store::Lease& db) { return f(db, load(db, "t1")); });
  }
};

TEST_F(ActivityTest, ABudgetStopShowsOnlyWhileThePausedTaskIsStillPausedForIt) {
  const Value issue{{"kind", "rounds"}, {"used", 8}, {"requested", 1}, {"limit", 8}, {"stage", "model"},
                    {"requestNotSent", true}};
  // A paused task with a reason but no budget_limit step shows nothing.
  EXPECT_FALSE(section(budget_issue));
  add_step("budget_limit", Value{{"issue", issue}, {"reason", "预算用完"}});
  const auto shown = section(budget_issue);
  ASSERT_TRUE(shown);
  // The expected text runs kind, used, requested and so on, not sorted as canonical text is, so
  // this pins the member order as well.
  EXPECT_EQ(json::write(*shown),
            R"({"kind":"rounds","used":8,"requested":1,"limit":8,"stage":"model","requestNotSent":true})");
  db_.exec("UPDATE agent_tasks SET state='running' WHERE id='t1'");
  EXPECT_FALSE(section(budget_issue));
  // Pausing the task again leaves the differing reason as the sole cause of the next refusal.
  db_.exec("UPDATE agent_tasks SET state='paused' WHERE id='t1'");
  // The newest step decides: the first one still matches the task's reason, yet it is not used
  // instead.
  add_step("budget_limit", Value{{"issue", issue}, {"reason", "另一个原因"}});
  EXPECT_FALSE(section(budget_issue));
  add_step("budget_limit", Value{{"issue", Value{{"kind", "rounds"}}}, {"reason", "预算用完"}});
  EXPECT_FALSE(section(budget_issue));  // an issue that does not decode
}

TEST_F(ActivityTest, TheMemoryTraceListsTheFortyNewestEventsOldestFirst) {
  // One event more than the trace holds: round 1 falls out, so the list runs from round 2 at index
  // 0 to round 41 at index 39.
  for (int i = 1; i <= 41; ++i) add_step("model_attempt", Value{{"round", i}, {"memoryReads", Value::array()}});
  Value trace = section(memory_trace);
  EXPECT_EQ(trace["hasEarlierEvents"], true);
  ASSERT_EQ(trace["events"].size(), 40u);
  EXPECT_EQ(trace["events"][0]["round"], 2);
  EXPECT_EQ(trace["events"][39]["round"], 41);
  // An empty read list still counts as recorded. The time is copied from the event itself, because
  // it depends on how often the stepping clock was read before.
  EXPECT_EQ(json::canonical(trace["events"][0]),
            R"({"callId":null,"createdAt":")" + trace["events"][0]["createdAt"].get<std::string>() +
                R"(","id":2,"kind":"context_attempt","reads":[],"recorded":true,"round":2})");
}

TEST_F(ActivityTest, MemoryReadsKeepTheFirstTenWholeDistinctIds) {
  Value reads = Value::array();
  // The cut to ten comes before the filtering. The first ten entries are 1, 2, 1, 3, 2.5, 5, 6, 7,
  // 8, 9; dropping the repeated 1 and the fractional 2.5 leaves eight ids, and 10 and 11 are not
  // reached.
  const Value ids[] = {1, 2, 1, 3, 2.5, 5, 6, 7, 8, 9, 10, 11};
  for (const Value& id : ids) reads.push_back(Value{{"memoryId", id}, {"statement", "s"}});
  add_step("model_attempt", Value{{"round", 1}, {"memoryReads", reads}});
  // This trace carries call m1, the same call as the last retrieval step below, which is therefore
  // not listed a second time.
  add_step("memory_query_trace", Value{{"callId", "m1"}, {"memoryReads", Value::array({reads[0]})}});
  // A retrieval without a recorded trace, a failed one, and one whose trace was recorded (not listed).
  add_step("tool", Value{{"name", "retrieve_preferences"},
                         {"result", Value{{"callId", "r1"}, {"ok", true},
                                          {"result", Value{{"hypotheses", Value::array({Value{{"id", 4}}})}}}}}});
  // A failed retrieval stays in the list with recorded false and no reads.
  add_step("tool", Value{{"name", "retrieve_memory"}, {"result", Value{{"callId", "r2"}, {"ok", false}}}});
  add_step("tool", Value{{"name", "retrieve_preferences"}, {"result", Value{{"callId", "m1"}, {"ok", true}}}});
  // The round is 0 so that the null round expected at the end shows that nothing was taken from
  // this body.
  add_step("model_attempt", Value{{"round", 0}, {"memoryReads", "none"}, {"pad", std::string(70'000, 'x')}});
  const Value events = section(memory_trace)["events"];
  // Six steps give five events, since the retrieval m1 is already covered by its trace.
  ASSERT_EQ(events.size(), 5u);
  std::vector<Value> kept;
  for (const Value& r : events[0]["reads"]) kept.push_back(r["memoryId"]);
  EXPECT_EQ(kept, (std::vector<Value>{1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(events[1]["kind"], "query_result");
  EXPECT_EQ(events[1]["callId"], "m1");
  EXPECT_EQ(events[1]["reads"].size(), 1u);
  EXPECT_EQ(json::canonical(events[2]["reads"]), R"([{"memoryId":4}])");
  EXPECT_EQ(events[2]["callId"], "r1");
  // Reads taken from the retrieval's own hypotheses count as recorded, even though no trace step
  // exists for r1.
  EXPECT_EQ(events[2]["recorded"], true);
  EXPECT_EQ(events[3]["recorded"], false);
  EXPECT_EQ(events[3]["reads"], Value::array());
  // The oversized body counts as null.
  EXPECT_EQ(json::canonical(events[4]), R"({"callId":null,"createdAt":")" + events[4]["createdAt"].get<std::string>() +
                                            R"(","id":)" + std::to_string(events[4]["id"].get<int>()) +
                                            R"(,"kind":"context_attempt","reads":[],"recorded":false,"round":null})");
}

// The trace reads a task's tool steps through an index that holds only the memory tools' steps and
// those whose body is not JSON; what it shows and how it fails are those of naming each step's tool.
TEST_F(ActivityTest, TheMemoryTraceReadsOnlyMemoryToolStepsAndStillFailsOnABodyThatIsNotJson) {
  add_step("tool", Value{{"name", "list_photos"}, {"result", Value{{"callId", "l1"}, {"ok", true}}}});
  add_step("tool", Value{{"name", "retrieve_memory"}, {"result", Value{{"callId", "r1"}, {"ok", false}}}});
  // The name is an array, which json_extract returns as JSON text, so it equals neither tool name
  // and the step stays out of the index.
  add_step("tool", Value{{"name", Value::array({"retrieve_memory"})}, {"result", Value{{"callId", "x1"}}}});
  // A body without a name extracts as NULL, which does not satisfy the IN test either.
  add_step("tool", Value::array({"retrieve_preferences"}));
  // The steps the index holds.
  auto indexed = [&] {
    // SQLite refuses a statement whose INDEXED BY index it cannot use, so this count also checks
    // that the condition here fits the index's own. The CASE keeps json_extract away from bodies
    // that are not JSON and gives those 1, which counts them.
    return count("SELECT count(*) FROM agent_steps INDEXED BY agent_steps_memory_tools WHERE kind='tool' AND (CASE "
                 "WHEN json_valid(body_json) THEN json_extract(body_json,'$.name') IN('retrieve_preferences',"
                 "'retrieve_memory') ELSE 1 END)");
  };
  // Of the four tool steps just r1 qualifies.
  EXPECT_EQ(indexed(), 1);
  const Value events = section(memory_trace)["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["callId"], "r1");

  // A writer never stores such a body; the read fails as it did when it named every step's tool.
  db_.exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t1','tool','{not json','s','c')");
  // The same broken body under another kind must stay out: the count goes from 1 to 2, not to 3.
  db_.exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t1','state','{not json','s','c')");
  EXPECT_EQ(indexed(), 2);
  EXPECT_THROW(section(memory_trace), AppError);
}

TEST_F(ActivityTest, PhotoJudgmentsOnlyForPhotosInScope) {
  // This hash differs from the stored one of p1, which makes the image status a mismatch.
  const Value provenance{{"photo_hash", "other"}};
  add_receipt("j1", "explain_photo_judgment", Value{{"photoId", "p1"}, {"id", "x"}, {"provenance", provenance}});
  // q1 is out of scope, j3 names no photo and j4 failed although p2 is in scope, so j1 alone
  // remains.
  add_receipt("j2", "explain_photo_judgment", Value{{"photoId", "q1"}, {"provenance", provenance}});
  add_receipt("j3", "explain_photo_judgment", Value{{"verdict", "keep"}});
  add_receipt("j4", "explain_photo_judgment", Value{{"photoId", "p2"}}, false);
  const std::vector<Value> out = section(photo_judgments);
  ASSERT_EQ(out.size(), 1u);
  // The id shown is the receipt's call id, not the "x" inside the result.
  EXPECT_EQ(json::canonical(out[0]), R"({"id":"j1","imageStatus":"mismatch","photoId":"p1"})");
}

TEST_F(ActivityTest, QueueCancellationAndVisionRecovery) {
  EXPECT_FALSE(section(queue_cancellation));
  add_step("vision_cancel_result", Value{{"state", "cancelled"}});
  EXPECT_EQ(section(queue_cancellation), "cancelled");
  // The latest result decides, and a null state hides the section without going back to the
  // earlier "cancelled".
  add_step("vision_cancel_result", Value{{"state", nullptr}});
  EXPECT_FALSE(section(queue_cancellation));

  // The image count of the recovery view comes from prefetch.uploaded, here 3.
  const Value hosted{{"allowQueuedRecovery", false}, {"requestId", "req-1"}, {"prefetch", Value{{"uploaded", 3}}}};
  add_step("vision_reserved", Value{{"callId", "v1"}, {"hostedRequest", hosted}});
  auto view = section(vision_recovery);
  ASSERT_TRUE(view);
  // Before a result query is recorded the state reads "unknown".
  EXPECT_EQ(json::write(text(*view)), R"({"state":"unknown","images":3})");
  add_step("vision_result_query", Value{{"requestId", "req-1"}, {"state", "queued"}});
  EXPECT_EQ(section(vision_recovery)->state, "queued");
  // A completed task offers no recovery although its reservation has not been settled.
  db_.exec("UPDATE agent_tasks SET state='completed' WHERE id='t1'");
  EXPECT_FALSE(section(vision_recovery));
  db_.exec("UPDATE agent_tasks SET state='interrupted' WHERE id='t1'");
  // Settling names the reserved call v1, which leaves nothing to recover.
  add_step("vision_settled", Value{{"callId", "v1"}});
  EXPECT_FALSE(section(vision_recovery));
  // A reservation that does not decode raises an error, unlike an undecodable budget issue, which
  // just hides its section.
  add_step("vision_reserved", Value{{"callId", "v2"}, {"hostedRequest", Value{{"requestId", 7}}}});
  try {
    section(vision_recovery);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    // A search fixed at position 0 is a prefix test: the detail after the prefix is left open.
    EXPECT_EQ(e.message().rfind("数据契约不合法：", 0), 0u);
  }
}

TEST_F(ActivityTest, KnowledgeSearchOutcomes) {
  // Nothing found while the cloud was not available gives "unavailable" rather than "no_match".
  add_receipt("k1", "search_photography_knowledge",
              Value{{"query", "光"}, {"results", Value::array()}, {"cloudAvailable", false}, {"localMatched", 0}});
  // Older or simpler results may lack members: `matched` stands in for localMatched, and a missing
  // query becomes an empty text.
  add_receipt("k2", "search_photography_knowledge", Value{{"results", Value::array()}, {"matched", 2}});
  // The failure outranks the three results, which are still counted as returned.
  add_receipt("k3", "search_photography_knowledge", Value{{"results", Value::array({1, 2, 3})}}, false,
              ToolError{"CLOUD_UNAVAILABLE", true, "云端不可用"});
  // One series present counts as one returned, so the outcome is "found" despite the errors. The
  // code 5 of seriesA is not a text and is passed over, so cloudError comes from seriesB.
  add_receipt("k4", "compare_photography_series",
              Value{{"seriesA", Value::object()},
                    {"errors", Value{{"seriesA", Value{{"code", 5}}}, {"seriesB", Value{{"code", "NOT_FOUND"}}}}}});
  // Here the photographers are what is counted, and `available` is shown as cloudAvailable.
  add_receipt("k5", "search_photographers", Value{{"photographers", Value::array({1, 2})}, {"available", true}});
  const std::vector<Value> out = section(knowledge_searches);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(json::canonical(out[0]),
            R"({"callId":"k1","cloudAvailable":false,"cloudError":null,"error":null,"localMatched":0,)"
            R"("outcome":"unavailable","query":"光","returned":0,"tool":"search_photography_knowledge"})");
  EXPECT_EQ(out[1]["outcome"], "no_match");
  EXPECT_EQ(out[1]["localMatched"], 2);
  EXPECT_EQ(out[1]["query"], "");
  EXPECT_EQ(out[2]["outcome"], "failed");
  EXPECT_EQ(out[2]["returned"], 3);
  EXPECT_EQ(json::canonical(out[2]["error"]), R"({"code":"CLOUD_UNAVAILABLE","message":"云端不可用"})");
  EXPECT_EQ(json::canonical(out[3]["cloudError"]), R"({"code":"NOT_FOUND"})");
  EXPECT_EQ(out[3]["returned"], 1);
  EXPECT_EQ(out[3]["outcome"], "found");
  EXPECT_EQ(out[4]["returned"], 2);
  EXPECT_EQ(out[4]["cloudAvailable"], true);
}

TEST_F(ActivityTest, DraftLineageAndPreferenceProposalStates) {
  add_step("draft_lineage", Value{{"draftId", "d1"}, {"parent", nullptr}});
  EXPECT_EQ(json::canonical(Value(section(draft_lineage))), R"([{"draftId":"d1","parent":null}])");

  // The four proposals differ in id alone; the rows added below give three of them another state.
  for (const char* id : {"pending", "dismissed", "removed", "saved"})
    add_step("preference_proposal", Value{{"id", id}, {"owner", "model"}, {"statement", "偏爱低调"}});
  auto command = [&](const std::string& request, const std::string& type, const std::string& proposal, int changed,
                     const std::string& statement) {
    // The JSON is pasted into a quoted SQL literal, which works as long as no text here contains a
    // single quote.
    db_.exec("INSERT INTO memory_commands VALUES('" + request + "','proj-1','fp','" +
             json::canonical(Value{{"type", type}, {"taskId", "t1"}, {"proposalId", proposal}, {"statement", statement}}) +
             "'," + std::to_string(changed) + ",'{}','2026-01-01')");
  };
  command("m1", "DismissPreferenceProposal", "dismissed", 1, "");
  command("m2", "RememberPreference", "removed", 1, "改过的说法");
  command("m3", "RememberPreference", "saved", 1, "偏爱低调");
  // The dedup key joins task and proposal id, which links a piece of evidence to its proposal.
  for (const char* p : {"removed", "saved"})
    db_.exec(std::string("INSERT INTO preference_evidence(project_id,kind,detail_json,dedup_key,created_at) VALUES("
                         "'proj-1','note','{}','preference:t1:") + p + "','2026-01-01')");
  // The hypothesis refers to its evidence by row id, so the id is selected from the row just
  // inserted. This one is confirmed and enabled, hence "saved".
  db_.exec("INSERT INTO preference_hypotheses(project_id,statement,evidence_ids_json,status,created_at,updated_at) "
           "SELECT 'proj-1','s',json_array(id),'confirmed','x','x' FROM preference_evidence WHERE dedup_key LIKE '%saved'");
  // Identical except for disabled_for_retrieval, which alone turns a remembered preference into
  // "removed".
  db_.exec("INSERT INTO preference_hypotheses(project_id,statement,evidence_ids_json,status,disabled_for_retrieval,"
           "created_at,updated_at) SELECT 'proj-1','s',json_array(id),'confirmed',1,'x','x' FROM preference_evidence "
           "WHERE dedup_key LIKE '%removed'");
  const std::vector<Value> out = section(preference_proposals);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(json::canonical(out[0]), R"({"id":"pending","state":"pending","statement":"偏爱低调"})");
  EXPECT_EQ(out[1]["state"], "dismissed");
  // The statement is the one given in the remember command, not the proposal's own.
  EXPECT_EQ(json::canonical(out[2]), R"({"id":"removed","state":"removed","statement":"改过的说法"})");
  EXPECT_EQ(out[3]["state"], "saved");
}

TEST_F(ActivityTest, InspectedPhotosKeepTheLatestObservationOfEachPhotoInScope) {
  // The real hash of p1 is needed for sourceMatches to come out true.
  const std::string hash = db_.scalar("SELECT content_sha256 FROM photos WHERE id='p1'");
  const auto observed = [](const std::vector<Value>& observations, const Value& provenance) {
    return Value{{"mode", "vision_observed"}, {"observations", observations}, {"provenance", provenance}};
  };
  // The p1 note is replaced by the next receipt, and q1 is dropped because it is out of scope.
  add_receipt("i1", "inspect_photos",
              observed({Value{{"photo_id", "p1"}, {"note", "old"}}, Value{{"photo_id", "q1"}, {"note", "x"}}},
                       Value::array()));
  // p9 has provenance but no photo row, so sourceMatches is null rather than false, and its
  // missing versions read "unrecorded" and null. p2 has no provenance and therefore gets no
  // imageVersion at all.
  add_receipt("i2", "compare_photos",
              observed({Value{{"photo_id", "p1"}, {"note", "new"}}, Value{{"photo_id", "p9"}, {"note", "gone"}},
                        Value{{"photo_id", "p2"}, {"note", "plain"}}},
                       Value::array({Value{{"photo_id", "p1"}, {"photo_hash", hash}, {"preview_sha256", "ab"},
                                           {"pixelVersion", "v1"}},
                                     Value{{"photo_id", "p9"}, {"photo_hash", "h"}}})));
  // A metadata-only receipt is not an observation: it is newer, yet p2 keeps its "plain" note.
  add_receipt("i3", "inspect_photos", Value{{"mode", "metadata_only"}, {"observations", Value::array({Value{{"photo_id", "p2"}}})}});
  const std::vector<Value> out = section(inspected_photos);
  // The list runs p1, p2, p9, although the receipt names p9 before p2.
  EXPECT_EQ(json::canonical(Value(out)),
            R"([{"imageVersion":{"pixelVersion":"v1","previewSha256":"ab","sourceMatches":true},"note":"new","photo_id":"p1"},)"
            R"({"note":"plain","photo_id":"p2"},)"
            R"({"imageVersion":{"pixelVersion":"unrecorded","previewSha256":null,"sourceMatches":null},"note":"gone","photo_id":"p9"}])");
}

}  // namespace
}  // namespace halvesta::agent::activity
