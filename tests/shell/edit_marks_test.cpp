// Every command of the application's table, run while the start's damage check is pending: one that
// commits rows then and is not marked as an edit would wait in the commit gate holding a worker
// (four such and no read is answered until the verdict). The table parks the marked ones without a
// worker; this runs each of the others on a project of its own, with arguments that pass its
// argument check, and fails naming any whose commit waits in the gate.
#include "shell/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "fakes/fake_cloud.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/publication_fixture.h"
#include "support/command_calls.h"
#include "support/scoped_env.h"

namespace halvesta::testing {
namespace {

// The application's table over a store of one project ("p": photos "ph1" and "ph2", each with an
// XMP sidecar rating it 4 beside its original, and "p-ph1" and "p-ph2" in its sequence), the local
// agent engine, a cloud client of a loopback fake, signed out, and no one to answer a dialog.
struct GateHarness {
  GateHarness() {
    h.dialogs.close();  // every dialog a command opens is cancelled
    store::Lease db = h.backend.store.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    const std::filesystem::path originals = h.dir.path() / "originals";
    std::filesystem::create_directories(originals);
    for (const std::string id : {"ph1", "ph2"}) {
      PhotoRow photo;
      photo.id = id;
      photo.project_id = "p";
      photo.import_index = 10 + id[2] - '0';
      photo.content_sha256 = std::string(63, 'a') + id[2];
      photo.filename = id + ".CR2";
      photo.original_path = (originals / photo.filename).string();
      insert_photo(db, photo);
      std::ofstream(originals / (id + ".XMP"))
          << R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="4"/></rdf:RDF></x:xmpmeta>)";
    }
    seed_publication_photos(db, "p", 2, h.backend.cache_dir);  // "p-ph1" and "p-ph2", in the sequence
  }
  shell::Backend local_backend(const std::filesystem::path& dir) const {
    store::Store store = store::Store::open(dir / store::kDatabaseFileName);
    auto client = cloud::CloudAuth::create(cloud.origin(), "app.corvalen.halvesta.studio.edit-marks-test");
    agent::engine::AgentEngine engine = agent::engine::AgentEngine::from_env(store, client);
    return shell::Backend{std::move(client), std::move(engine), std::move(store), dir / "cache"};
  }

  ScopedEnv engine{{"CORVALEN_AI_ENGINE", "local"}};  // tasks run on the scripted model, signed out
  FakeCloud cloud;
  CommandHarness h{[this](const std::filesystem::path& dir) { return local_backend(dir); }};
};

json::Value task_start() {
  return json::parse(
      R"({"requestId":"r-start","projectId":"p","command":{"type":"StartTask","goal":"挑选","selectedPhotoIds":[],)"
      R"("targetCount":1,"consentId":null,"budget":{"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,)"
      R"("maxCloudImages":0,"maxCostMinorUsd":0,"maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000}}})");
}

// What the table's own edits made before the check: a photo book, and from the photos' notes two
// author memory hypotheses (one to correct, one to turn off) and their evidence; the project's
// revision after them.
struct Made {
  std::string publication;
  std::int64_t corrected = 0, turned_off = 0, evidence = 0;
  std::int64_t revision = 1;  // the project's then
};

// The value of each argument: by key, and for the records by command and key.
json::Value sample(const std::string& command, std::string_view key, const FakeCloud& cloud, const Made& made) {
  if (key == "publicationId") return made.publication;
  if (key == "hypothesisId") return command == "set_hypothesis_enabled" ? made.turned_off : made.corrected;
  static const std::map<std::string_view, std::string, std::less<>> texts = {
      {"projectId", "p"},          {"boardId", "b"},          {"photoId", "ph1"},
      {"jobId", "job"},            {"assetId", "asset"},      {"draftId", "draft"},     {"versionId", "v1"},
      {"taskId", "task"},          {"requestId", "r-1"},      {"commandId", "c-1"},     {"priceId", "price"},
      {"selectionToken", "token"}, {"principal", "local"},    {"format", "json"},       {"correction", "更暖"},
      {"providerId", "openai"},    {"modelId", "gpt-test"},   {"taskType", "curation"}, {"scoreVersion", "v1"},
      {"rationale", "样本"},       {"displayName", "Ana"},    {"query", "雪"}};
  if (const auto it = texts.find(key); it != texts.end()) return it->second;
  if (key == "folder" || key == "hardFail") return false;
  if (key == "enabled") return true;
  if (key == "expectedRevision" || key == "revision") return made.revision;
  if (key == "limit") return 10;
  if (key == "tags") return json::Value::array({"街头"});
  if (key == "photoIds") return json::Value::array({"ph1"});
  if (key == "x" || key == "y" || key == "level") return 0;
  if (key == "sampleCount") return 10;
  if (key == "scores") return json::Value::array({4, 4, 4, 4, 4});
  if (key == "onDelta") return json::Value{{"__halvestaChannel", 1}};
  if (key == "link") return "plugins";
  if (key == "turns") return json::parse(R"([{"role":"user","content":"你好"}])");
  if (key == "selection")
    return json::parse(R"({"draftId":"draft","draftRevision":1,"targetBoardId":"b","expectedTargetRevision":1,)"
                       R"("selectedChangeIds":["c"]})");
  if (key == "cmd") return json::Value{{"publicationId", made.publication}, {"photosPerPage", 1}};
  if (key == "request") {
    if (command == "agent_request" || command == "estimate_agent_task") return task_start();
    if (command == "execute_memory_command")
      return json::Value{{"requestId", "m-1"},
                         {"projectId", "p"},
                         {"command", {{"type", "SetEvidenceExcluded"}, {"evidenceId", made.evidence}, {"excluded", true}}}};
    if (command == "set_privacy_consent")
      return json::Value{{"requestId", "c-1"}, {"projectId", "p"}, {"mode", "deny"}, {"provider", "openai"}, {"quota", 0}};
    if (command == "share_project")
      return json::Value{{"projectId", "p"},        {"expectedRevision", 1},
                         {"baseUrl", cloud.origin()}, {"webUrl", "https://review.example/p"},
                         {"action", "resume"},       {"previewUploadAuthorized", true}};
    if (command == "pub_review_write") return json::parse(R"({"action":"add","data":{"body":"封面偏暗"}})");
  }
  return nullptr;  // an optional argument left out
}

TEST(ApplicationCommands, EveryCommandThatCommitsDuringTheDamageCheckIsParked) {
  GateHarness gate;
  CommandHarness& h = gate.h;
  Made made;
  const auto made_by = [&](const std::string& name, const json::Value& args) {
    const shell::CommandReply reply = h.call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << reply.json_text();
    return json::parse(reply.json_text());
  };
  made.publication = made_by("pub_create", {{"projectId", "p"}, {"cmd", {{"title", "画册"}}}})["id"];
  std::int64_t revision = 1;
  for (const auto& [photo, text] : {std::pair{"ph1", "暖色"}, {"ph2", "暖色"}, {"p-ph1", "逆光"}, {"p-ph2", "逆光"}}) {
    const std::string id = std::string("note-") + photo;
    const json::Value note{{"type", "SetPhotoNote"}, {"photoId", photo}, {"note", text}};
    const json::Value reply = made_by(
        "execute_gui_command", {{"request", {{"commandId", id}, {"projectId", "p"}, {"expectedProjectRevision", revision++},
                                             {"causationId", nullptr}, {"idempotencyKey", id}, {"command", note}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
  }
  const json::Value memory = made_by("get_memory_projection", {{"projectId", "p"}});
  ASSERT_EQ(memory["hypotheses"].size(), 2u) << memory;
  made.corrected = memory["hypotheses"][0]["id"];
  made.turned_off = memory["hypotheses"][1]["id"];
  made.evidence = memory["evidence"][0]["id"];
  made.revision = revision;
  h.backend.store.await_damage_check();
  std::size_t ran = 0;
  for (const shell::Command& c : h.table.commands()) {
    // The marked ones are parked by the table (CommandTableEdits); the main thread's never wait
    // for the verdict in the table (an edit on main is refused when the table is built) and touch
    // the system's keyring.
    if (c.edits || c.kind == shell::ThreadKind::Main) continue;
    SCOPED_TRACE(c.name);
    json::Value args = json::Value::object();
    for (const shell::Param& p : c.params)
      if (json::Value v = sample(c.name, p.key, gate.cloud, made); !v.is_null()) args[std::string(p.key)] = std::move(v);
    auto done = std::make_shared<std::promise<shell::CommandReply>>();
    std::future<shell::CommandReply> reply = done->get_future();
    h.table.dispatch(c.name, args, [done](shell::CommandReply r) { done->set_value(std::move(r)); });
    // Until it answers, or a commit of its waits in the gate (which it would until the verdict).
    bool gated = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end;)
      if (h.backend.store.awaiting_verdict() > 0) {
        gated = true;
        break;
      }
    if (gated) {
      ADD_FAILURE() << c.name << " commits while the damage check runs and is not marked as an edit";
      h.backend.store.damage_checked(std::nullopt);
      ASSERT_EQ(reply.wait_for(std::chrono::minutes(1)), std::future_status::ready);
      // What it left running (a task it started) ends before the next is run with the check due.
      EXPECT_TRUE(h.runtime.wait_idle(std::chrono::minutes(1)));
      EXPECT_TRUE(h.backend.engine.wait_runs(std::chrono::minutes(1)));
      h.backend.store.await_damage_check();
      continue;
    }
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no answer";
    ++ran;
    const std::string text = reply.get().json_text();
    // Its arguments passed the table's check, so that its handler ran.
    EXPECT_EQ(text.find("invalid args"), std::string::npos) << text;
  }
  EXPECT_GT(ran, 0u);
  // Nor does work a command left running commit then.
  h.runtime.wait_idle(std::chrono::minutes(1));
  h.backend.engine.wait_runs(std::chrono::minutes(1));
  EXPECT_EQ(h.backend.store.awaiting_verdict(), 0u);
  h.backend.store.damage_checked(std::nullopt);
}

}  // namespace
}  // namespace halvesta::testing
