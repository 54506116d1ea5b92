// A store whose kept audit texts are damaged answers every read that needs them exactly as the
// undamaged store does, or refuses with the damage named: never another text. Each case damages
// one row of one copy of the same store (a flipped byte, or a body cut in half): a whole text, a
// difference against the text before, against the 32nd before and against the 1,024th before, and
// the receipt a replay reads. The diagnostics report names the damaged stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "base/runtime.h"
#include "platform/asset_scope.h"
#include "platform/queued_dialogs.h"
#include "shell/backend.h"
#include "shell/commands.h"
#include "shell/diagnostics.h"
#include "store/stored_text.h"
#include "support/project_store.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace halvesta {
namespace {

namespace fs = std::filesystem;

// The command table over the store of `folder`, as the page reaches it.
struct Home {
  explicit Home(const fs::path& folder) : backend(open(folder)) {}
  static shell::Backend open(const fs::path& folder) {
    store::Store store = store::Store::open(folder / store::kDatabaseFileName);
    auto cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.corvalen.halvesta.studio");
    agent::engine::AgentEngine engine = agent::engine::AgentEngine::hosted(store, cloud);
    return shell::Backend{std::move(cloud), std::move(engine), std::move(store), folder / "cache"};
  }
  // "ok:" and the reply's text, or "error:" and the error's code and message.
  std::string call(const std::string& name, const json::Value& args) {
    auto done = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = done->get_future();
    table.dispatch(name, args, [done](shell::CommandReply r) { done->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return "no reply";
    // Held whole as the window's IPC holds it (a whole view's history is streamed when sent).
    const shell::CommandReply r = shell::held_reply(future.get());
    const std::string text = r.json_text();
    json::Value e = json::parse(text);
    // A formal command answers its failures in its envelope.
    if (r.ok && e.is_object() && e.contains("ok") && e["ok"] == false) e = e["error"];
    else if (r.ok) return "ok:" + text;
    return "error:" + (e.is_object() && e.contains("code") ? e["code"].get<std::string>() + " " +
                                                                e["message"].get<std::string>()
                                                          : text);
  }

  shell::Backend backend;
  testing::RecordingEvents events;
  platform::QueuedDialogs dialogs;
  testing::RecordingBrowser browser;
  platform::AssetScope assets;
  base::WorkerPool runtime{2};
  shell::AppHandle app{events, dialogs, browser, assets};
  shell::CommandTable table{backend, app, runtime};
};

json::Value request(int serial, std::int64_t revision, const json::Value& command) {
  const std::string id = "cmd-" + std::to_string(serial);
  return {{"commandId", id}, {"projectId", "p"},       {"expectedProjectRevision", revision},
          {"causationId", nullptr}, {"idempotencyKey", id}, {"command", command}};
}

// What the reads that need the kept texts answer, in order, each with what it is.
std::vector<std::pair<std::string, std::string>> answers(const fs::path& folder, const json::Value& last_request,
                                                         const std::string& top_group) {
  Home home(folder);
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("get_project", home.call("get_project", {{"projectId", "p"}}));
  out.emplace_back("get_project compact", home.call("get_project", {{"projectId", "p"}, {"compact", true}}));
  // What the first, a middle and the last rating changed, from their history events' states.
  std::vector<std::string> events;
  {
    store::Lease db = home.backend.store.lease();
    store::Statement st = db.prepare(
        "SELECT id FROM decision_events WHERE project_id='p' AND event_type='rating' ORDER BY rowid");
    std::vector<std::string> all = st.first_texts();
    events = {all.front(), all[all.size() / 2], all.back()};
  }
  out.emplace_back("event changes",
                   home.call("get_project", {{"projectId", "p"}, {"reply", "eventChanges"}, {"eventIds", events}}));
  // The JSON export, but for the time it was made.
  const fs::path file = folder / "export.json";
  home.dialogs.push(std::vector<std::string>{file.string()});
  std::string exported = home.call("export_project", {{"projectId", "p"}, {"format", "json"}});
  if (exported.starts_with("ok:")) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    json::Value doc = json::parse(text.str());
    doc.erase("exportedAt");
    exported = "ok:" + doc.dump();
  }
  out.emplace_back("export", exported);
  out.emplace_back("replay", home.call("execute_gui_command", {{"request", last_request}, {"compact", true}}));
  // The undo of the top group; answered by what the project holds after it.
  const std::int64_t revision = last_request["expectedProjectRevision"].get<std::int64_t>() + 1;
  std::string undo = home.call(
      "execute_gui_command",
      {{"request", request(9999, revision, {{"type", "UndoCommandGroup"}, {"transactionGroupId", top_group}})},
       {"compact", true}});
  if (undo.starts_with("ok:")) {
    const json::Value project = json::parse(home.call("get_project", {{"projectId", "p"}, {"compact", true}}).substr(3));
    // Each photo as the undo left it, but for when it did.
    json::Value photos = project["photos"];
    for (json::Value& photo : photos) photo.erase("updatedAt");
    undo = "ok:" + photos.dump();
  }
  out.emplace_back("undo", undo);
  return out;
}

TEST(StoredTextDamage, ReadsAnswerAsUndamagedOrNameTheDamage) {
  testing::TempDir dir("halvesta-stored-damage");
  const fs::path base = dir.path() / "base";
  fs::create_directories(base);
  {
    testing::ProjectStore seed;
    seed.add_project("p");
    seed.add_photos("p", {"a", "b", "c"});
    seed.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(seed.root() / store::kDatabaseFileName, base / store::kDatabaseFileName);
  }
  // 1,040 ratings: the state stream reaches position 1,040, whose chain goes through 1,024 and 0.
  json::Value last_request;
  std::string top_group;
  {
    Home home(base);
    std::int64_t revision = 1;
    const char* photos[] = {"a", "b", "c"};
    for (int k = 0; k < 1040; ++k) {
      last_request = request(k, revision,
                             {{"type", "SetPhotoRating"}, {"photoIds", {photos[k % 3]}}, {"rating", 1 + (k / 3) % 5}});
      const std::string reply = home.call("execute_gui_command", {{"request", last_request}, {"compact", true}});
      ASSERT_TRUE(reply.starts_with("ok:")) << reply;
      const json::Value envelope = json::parse(reply.substr(3));
      revision = envelope["revision"].get<std::int64_t>();
      top_group = envelope["data"]["transactionGroupId"].get<std::string>();
    }
    home.backend.store.lease().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto copy = [&](const std::string& name) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    fs::copy_file(base / store::kDatabaseFileName, folder / store::kDatabaseFileName);
    return folder;
  };
  const auto expected = answers(copy("undamaged"), last_request, top_group);
  for (const auto& [what, answer] : expected) ASSERT_TRUE(answer.starts_with("ok:")) << what << " " << answer;

  struct Case {
    const char* name;
    const char* stream;
    std::int64_t position;  // -1: the stream's last
  };
  const Case rows[] = {
      {"whole text", "state", 0},
      {"difference against the text before", "state", 1},
      {"difference against the 32nd before", "state", 32},
      {"difference against the 1,024th before", "state", 1024},
      {"receipt of the replayed command", "receipt", -1},
  };
  const char* damages[] = {"flipped byte", "cut body"};
  int serial = 0;
  for (const Case& row : rows)
    for (const std::string damage : damages) {
      SCOPED_TRACE(std::string(row.name) + ", " + damage);
      const fs::path folder = copy("case-" + std::to_string(++serial));
      {
        store::Store store = store::Store::open(folder / store::kDatabaseFileName);
        std::optional<store::Lease> lease(store.lease());
        store::Lease& db = *lease;
        db.exec("DROP TRIGGER stored_texts_no_update");
        const std::string where = std::string("project_id='p' AND stream='") + row.stream + "' AND position=" +
                                  (row.position < 0 ? std::string("(SELECT MAX(position) FROM stored_texts WHERE "
                                                                  "project_id='p' AND stream='") +
                                                          row.stream + "')"
                                                    : std::to_string(row.position));
        store::Statement read = db.prepare("SELECT body FROM stored_texts WHERE " + where);
        ASSERT_TRUE(read.step());
        std::string body = read.blob_at(0);
        read.reset();
        if (damage == "flipped byte")
          body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5a);
        else
          body.resize(body.size() / 2);
        db.prepare("UPDATE stored_texts SET body=? WHERE " + where).bind_blob(1, body).run();
        lease.reset();
        // Before anything reads it, the diagnostics' check names the stream.
        const store::StoredTextsCheck check = store::check_stored_texts(store, 1u << 30, 1u << 20);
        EXPECT_TRUE(check.complete);
        ASSERT_EQ(check.damaged.size(), 1u);
        EXPECT_EQ(check.damaged[0].project_id, "p");
        EXPECT_EQ(check.damaged[0].stream, row.stream);
        EXPECT_EQ(check.damaged[0].texts, 1);
        EXPECT_EQ(json::write(shell::diagnostics::stored_texts_json(check)),
                  R"({"checked":)" + std::to_string(check.checked) + R"(,"complete":true,"damaged":[{"projectId":"p",)" +
                      R"("stream":")" + row.stream + R"(","texts":1,"firstPosition":)" +
                      std::to_string(check.damaged[0].first_position) + "}]}");
        if (row.position >= 0) {
          EXPECT_EQ(check.damaged[0].first_position, row.position);
        }
        // A budget smaller than the texts ends the check early, and says so.
        const store::StoredTextsCheck part = store::check_stored_texts(store, 4096, 1024);
        EXPECT_FALSE(part.complete);
        EXPECT_LT(part.checked, check.checked);
      }
      const auto got = answers(folder, last_request, top_group);
      int refused = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i].first);
        if (got[i].second == expected[i].second) continue;
        ++refused;
        EXPECT_TRUE(got[i].second.starts_with("error:DATABASE ")) << got[i].second.substr(0, 300);
        EXPECT_NE(got[i].second.find(store::kDamagedText), std::string::npos) << got[i].second.substr(0, 300);
      }
      EXPECT_GT(refused, 0) << "the damage was never seen";
    }
}

}  // namespace
}  // namespace halvesta
