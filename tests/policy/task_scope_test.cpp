// The task grant: defaults, the scope check, full verification against the contract, the canvas
// instructions and the detail permission, the tool check, the binding and the canvas baseline.
#include <gtest/gtest.h>

#include <functional>

#include "agent/store.h"
#include "policy/binding/task_scope.h"
#include "policy/canvas_instructions.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace halvesta::agent::policy {
namespace {

using testing::error_of;

// Each refusal that carries one of these texts has the same code, RECOVERY_ERROR, so the text
// alone tells which check failed: the comparison with the task and contract, the form of the
// detail list, or the recorded permission.
constexpr const char* kScope = "任务授权与当前范围不一致，请重新委托";
constexpr const char* kDetail = "本次精查授权范围不一致";
constexpr const char* kWidened = "精查授权不能由模型或任务记录自行扩大";

// A store with project "proj-1" (photos p1..p3) and its running task "t1".
struct GrantDb {
  // The Task is filled in by hand, so its id and project must repeat the rows added just above.
  // Its photo order and target count are what a grant is compared with; the refusal cases change
  // them to p2, p1, p3 and to 3.
  GrantDb() {
    db.add_project("proj-1");
    db.add_photos("proj-1", {"p1", "p2", "p3"});
    db.add_task("proj-1", "t1", "running", 1);
    task.id = "t1";
    task.projectId = "proj-1";
    task.allowedPhotoIds = {"p1", "p2", "p3"};
    task.targetCount = 2;
    task.providerId = "mock";
  }

  // Begins with the defaults and then swaps in the tool list. The contract digest depends on that
  // list, so it is computed again here; a digest left over from another list would be refused with
  // kScope.
  TaskGrant grant(std::vector<std::string> tools = kDefaultTools) const {
    TaskGrant g = task_scope::defaults(task);
    g.tools = std::move(tools);
    // Reads g.tools because the parameter has already been moved from.
    g.toolContractSha256 = store::fingerprint(ToolRegistry::model_specs_for_grant(g.tools));
    return g;
  }
  // Takes raw text so that a test can store JSON which no TaskGrant could produce, such as a
  // repeated key. The row cannot be updated or deleted afterwards, so a test that needs a second
  // grant makes another GrantDb.
  void write(const std::string& grant_json, const std::optional<std::string>& snapshot = std::nullopt) {
    store::Lease lease = db.store().lease();
    lease.prepare("INSERT INTO agent_task_grants VALUES('t1','proj-1',?,?,'2026-01-01T00:00:00+00:00')")
        .bind(1, grant_json)
        .bind(2, snapshot)
        .run();
  }
  void write(const TaskGrant& g, const std::optional<std::string>& snapshot = std::nullopt) {
    write(store::encode(text(g)), snapshot);
  }
  // Adds one permission step per call. The order of calls matters, because load() goes by the
  // first such step.
  void permit(const json::Value& body) {
    store::Lease lease = db.store().lease();
    agent::step(lease, "t1", "detail_inspection_permission", body, "允许精查");
  }
  // The plain auto return type drops references, so the result is a value of its own and stays
  // usable after the lease ends with this call.
  template <class F>
  auto read(F&& f) {
    store::Lease lease = db.store().lease();
    return f(lease);
  }
  // The lease is taken inside the callback, so unwinding has already released it when the caller
  // looks at the error.
  AppError error(const std::function<void(store::Lease&)>& f) {
    return error_of([&] {
      store::Lease lease = db.store().lease();
      f(lease);
    });
  }
  AppError load_error() {
    return error([&](store::Lease& l) { task_scope::load(l, task); });
  }

  testing::ProjectStore db;
  Task task;
};

// No row is written here, and the three reads treat that differently: load() falls back to the
// defaults, binding() gives JSON null instead of a fingerprint of those defaults, and baseline()
// gives an empty optional. None of them throws.
TEST(TaskScope, ATaskWithoutAGrantRowHasTheDefaultGrantAndNoBinding) {
  GrantDb d;
  const TaskGrant g = d.read([&](store::Lease& l) { return task_scope::load(l, d.task); });
  EXPECT_EQ(g, task_scope::defaults(d.task));
  EXPECT_EQ(g.tools.size(), 15u);
  EXPECT_EQ(g.photoIds, d.task.allowedPhotoIds);
  EXPECT_EQ(g.targetCount, 2u);
  EXPECT_FALSE(g.canvas);
  EXPECT_TRUE(d.read([&](store::Lease& l) { return task_scope::binding(l, d.task); }).is_null());
  EXPECT_FALSE(d.read([&](store::Lease& l) { return task_scope::baseline(l, d.task); }));
}

TEST(TaskScope, TheWrittenFormAndItsStrictReading) {
  GrantDb d;
  TaskGrant g = d.grant();
  const std::string written = store::encode(text(g));
  EXPECT_EQ(written.substr(0, 12), R"({"version":1)");  // no detailPhotoIds while empty
  // Canvas fields that are not in use are still written out, as null or false, and they close the
  // object. The reader insists on them: the copy without "canvas" is refused below.
  EXPECT_NE(written.find(R"("canvasPromptSha256":null,"canvas":false,"source":null,"sourceSha256":null})"),
            std::string::npos);
  EXPECT_EQ(read_grant(json::parse_ordered(written)), g);
  json::Value no_details = json::parse(written);
  EXPECT_FALSE(no_details.contains("detailPhotoIds"));  // missing reads as an empty list
  g.detailPhotoIds = {"p1"};
  // A list that is not empty goes in front of the version. The 28 characters compared end two
  // letters into "version".
  EXPECT_EQ(store::encode(text(g)).substr(0, 28), R"({"detailPhotoIds":["p1"],"ve)");

  json::Value extra = json::parse(written);
  extra["region"] = "x";
  json::Value no_canvas = json::parse(written);
  no_canvas.erase("canvas");
  std::string twice = written;
  // Edits the text because a JSON object value holds a key only once. Both copies say 1, so only a
  // check for repeated keys can refuse this input.
  twice.insert(1, R"("version":1,)");
  for (const std::string& bad : {store::encode(extra), store::encode(no_canvas), twice}) {
    GrantDb each;
    each.write(bad);
    const AppError e = each.load_error();
    EXPECT_EQ(e.code(), "VALIDATION_ERROR") << bad;
    // rfind with position 0 is a test for a prefix; the rest of the message is left open.
    EXPECT_EQ(e.message().rfind("数据契约不合法：", 0), 0u) << bad;
  }
}

// Each case starts from a grant that verifies and applies one change. The detail list is checked
// before the permission: p1 given twice has no permission step either, yet the answer is kDetail
// and not kWidened.
TEST(TaskScope, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(TaskGrant&)> change;
    std::vector<json::Value> permission;  // detail permission step bodies, in order
    const char* message;                  // null: accepted
  };
  GrantDb base;
  std::vector<std::string> with_detail = kDefaultTools;
  with_detail.push_back("inspect_photo_detail");
  // Replaces the whole grant instead of adding a tool to it, so that the contract digest covers
  // inspect_photo_detail; otherwise the case would stop at kScope. The ids are captured by copy
  // because the parameter is gone when the change runs, while base lives as long as the test.
  const auto detail = [&](std::vector<std::string> ids) {
    return [&base, with_detail, ids](TaskGrant& g) {
      g = base.grant(with_detail);
      g.detailPhotoIds = ids;
    };
  };
  // A permission counts only if its ids, in order, and its policy match the grant. The last two
  // bodies differ in nothing but the order of the ids.
  const json::Value permit_p1 = {{"photoIds", {"p1"}}, {"policy", "preview1400-high-v1"}};
  const json::Value permit_p1_p2 = {{"photoIds", {"p1", "p2"}}, {"policy", "preview1400-high-v1"}};
  const json::Value permit_p2_p1 = {{"photoIds", {"p2", "p1"}}, {"policy", "preview1400-high-v1"}};
  // The photo lists are compared as sequences, so the same three ids reordered are refused. In the
  // case with two permissions, the first allows p1 and p2 and the second exactly p1; a grant for
  // p1 still fails, since the later step is not consulted. Likewise a later, narrower step does
  // not undo a first one that matches.
  const Case cases[] = {
      {"as written", [](TaskGrant&) {}, {}, nullptr},
      {"photos reordered", [](TaskGrant& g) { g.photoIds = {"p2", "p1", "p3"}; }, {}, kScope},
      {"another project", [](TaskGrant& g) { g.projectId = "proj-2"; }, {}, kScope},
      {"another target", [](TaskGrant& g) { g.targetCount = 3; }, {}, kScope},
      {"version 2", [](TaskGrant& g) { g.version = 2; }, {}, kScope},
      {"written under another contract", [](TaskGrant& g) { g.toolContractSha256 = std::string(64, '0'); }, {}, kScope},
      {"non-canvas with instructions digest",
       [](TaskGrant& g) { g.canvasPromptSha256 = canvas_instructions::sha256(); }, {}, kScope},
      {"canvas without instructions digest", [](TaskGrant& g) { g.canvas = true; }, {}, kScope},
      {"canvas with another instructions digest",
       [](TaskGrant& g) {
         // The digest has the right length and a wrong value, which shows that the value is
         // compared and not just its presence.
         g.canvas = true;
         g.canvasPromptSha256 = std::string(64, '1');
       },
       {}, kScope},
      {"canvas with the digest",
       [](TaskGrant& g) {
         // The flag and the digest must come together, as the cases above show. No source or
         // snapshot is stored here, and load() accepts that; the snapshot is the business of
         // baseline().
         g.canvas = true;
         g.canvasPromptSha256 = canvas_instructions::sha256();
       },
       {}, nullptr},
      {"detail ids without the tool", [](TaskGrant& g) { g.detailPhotoIds = {"p1"}; }, {}, kDetail},
      {"detail tool without ids", detail({}), {}, kDetail},
      {"five detail ids", detail({"p1", "p2", "p3", "p1", "p2"}), {}, kDetail},
      {"a repeated detail id", detail({"p1", "p1"}), {}, kDetail},
      {"a detail id outside the scope", detail({"q9"}), {}, kDetail},
      {"no permission step", detail({"p1"}), {}, kWidened},
      {"permission for the ids in another order", detail({"p1", "p2"}), {permit_p2_p1}, kWidened},
      {"permission of another policy", detail({"p1"}), {{{"photoIds", {"p1"}}, {"policy", "full"}}}, kWidened},
      {"only the first permission step counts", detail({"p1"}), {permit_p1_p2, permit_p1}, kWidened},
      {"permitted", detail({"p1", "p2"}), {permit_p1_p2, permit_p1}, nullptr},
  };
  for (const Case& c : cases) {
    GrantDb d;  // each case on its own task
    TaskGrant g = d.grant();
    c.change(g);
    d.write(g);
    for (const json::Value& body : c.permission) d.permit(body);
    if (!c.message) {
      // Comparing with g, not merely expecting no error, shows that the stored grant comes back
      // with its changes.
      EXPECT_EQ(d.read([&](store::Lease& l) { return task_scope::load(l, d.task); }), g) << c.what;
      continue;
    }
    const AppError e = d.load_error();
    EXPECT_EQ(e.code(), "RECOVERY_ERROR") << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
  }
}

// Showing a task must keep working after the tool contract changes, while acting on it must not.
// The same row therefore passes load_for_projection() and is refused by load() and by binding(),
// which cannot pin a grant that fails to verify.
TEST(TaskScope, TheProjectionStillShowsAGrantOfAnOlderContract) {
  GrantDb d;
  TaskGrant g = d.grant();
  g.toolContractSha256 = std::string(64, 'a');
  d.write(g);
  EXPECT_EQ(d.read([&](store::Lease& l) { return task_scope::load_for_projection(l, d.task); }), g);
  EXPECT_EQ(d.load_error().message(), kScope);
  EXPECT_EQ(d.error([&](store::Lease& l) { task_scope::binding(l, d.task); }).message(), kScope);
}

TEST(TaskScope, RequireToolAcceptsAnAliasOfAGrantedTool) {
  GrantDb d;
  d.write(d.grant({"get_project_context", "create_selection_draft"}));
  for (const char* name : {"create_selection_draft", "create_edit_proposal"})
    EXPECT_NO_THROW(d.read([&](store::Lease& l) { return task_scope::require_tool(l, d.task, name); })) << name;
  // The alias retrieve_memory stands for retrieve_preferences, which was not granted, so it is
  // refused like any ungranted tool. A name unknown to the contract gets the same answer.
  for (const char* name : {"list_photos", "retrieve_memory", "no_such_tool"}) {
    const AppError e = d.error([&](store::Lease& l) { task_scope::require_tool(l, d.task, name); });
    EXPECT_EQ(e.code(), "PERMISSION_DENIED") << name;
    EXPECT_EQ(e.message(), "此任务没有执行这项操作的授权，请重新选择任务目标") << name;
  }
  // This name is turned down with the code that ToolRegistry::canonical() throws for it, not with
  // the refusal for a missing grant.
  EXPECT_EQ(d.error([&](store::Lease& l) { task_scope::require_tool(l, d.task, "summarize_review_disagreement"); }).code(),
            "NOT_IMPLEMENTED");
}

TEST(TaskScope, TheBindingIsTheFingerprintOfTheVerifiedGrant) {
  GrantDb d;
  const TaskGrant g = d.grant();
  d.write(g);
  const json::Value b = d.read([&](store::Lease& l) { return task_scope::binding(l, d.task); });
  EXPECT_EQ(b, json::Value(store::fingerprint(json::Value(text(g)))));
  // The checkpoints' pin of the stored grant agrees for a grant that verifies.
  EXPECT_EQ(b, d.read([&](store::Lease& l) { return agent::task_scope::binding(l, d.task); }));
}

TEST(TaskScope, TheCanvasBaselineMustMatchItsDigest) {
  const BoardBaseline board{{{"id", "b1"}, {"revision", 3}}, json::Value::array({{{"id", "n1"}}})};
  GrantDb d;
  TaskGrant g = d.grant();
  g.canvas = true;
  g.canvasPromptSha256 = canvas_instructions::sha256();
  // The source repeats the board's id, its revision 3 and its node n1, and the digest on the next
  // line covers the board's full written form. The snapshot itself is stored beside the grant, not
  // in it.
  g.source = CanvasTaskSource{"b1", 3, {"n1"}};
  g.sourceSha256 = store::fingerprint(json::Value(text(board)));
  d.write(g, store::encode(text(board)));
  EXPECT_EQ(d.read([&](store::Lease& l) { return task_scope::baseline(l, d.task); }), board);

  GrantDb without;
  // A grant that names a digest but has no snapshot is an error, unlike a task without a grant,
  // where baseline() is simply empty.
  without.write(g);  // the digest without a snapshot
  const AppError e = without.error([&](store::Lease& l) { task_scope::baseline(l, without.task); });
  EXPECT_EQ(e.code(), "RECOVERY_ERROR");
  EXPECT_EQ(e.message(), "画布来源记录不一致，请重新委托");
}

TEST(TaskScope, TheGrantRowIsImmutable) {
  GrantDb d;
  // The statements below have no WHERE clause and act on whatever rows exist, so one must be there
  // to be protected. They go straight to the database, which shows that the refusal does not
  // depend on the task_scope functions.
  d.write(d.grant());
  for (const char* sql : {"UPDATE agent_task_grants SET created_at='x'", "DELETE FROM agent_task_grants"}) {
    const AppError e = error_of([&] { d.db.exec(sql); });
    EXPECT_NE(e.message().find("task grant is immutable"), std::string::npos) << sql;
  }
}

}  // namespace
}  // namespace halvesta::agent::policy
