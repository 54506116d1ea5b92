// A store the damage check beside the start finds damaged: every request the harness received
// before it ends is answered, with the damage once the verdict is in, over JSON lines and over HTTP;
// the serve mode prints its address first and keeps answering until its input ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/process.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace damage_answers_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

namespace fs = std::filesystem;

const std::string kDamage = "本地数据库操作失败：数据库文件已损坏，未打开：";

class DamageAnswers : public ::testing::Test {
 protected:
  TempDir home{"halvesta-damage-answers"};
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }
  fs::path fifo() const { return home.path() / "check-hold"; }

  // Project "p" and the demo (so that the start writes nothing), and a filler table whose middle
  // page is overwritten: damage the start itself never reads, found only by the check.
  void SetUp() override {
    fs::create_directories(data_root() / "cache");
    const fs::path db = database_in(data_root());
    {
      store::Store s = store::Store::open(db);
      store::Lease lease = s.lease();
      for (const char* id : {"p", "demo-first-walk"}) {
        ProjectRow project;
        project.id = id;
        insert_project(lease, project);
      }
      lease.exec(
          "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
          "INSERT INTO filler SELECT randomblob(300) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(db) / 2 / 4096 * 4096));
    f << std::string(4096, '\x5a');
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
  }

  // The harness with its damage check held until `release`.
  std::unique_ptr<HarnessProcess> start(const std::vector<std::string>& args = {}) {
    const ScopedEnv held{{"HALVESTA_TEST_HOLD_DAMAGE_CHECK", fifo().string()}};
    return std::make_unique<HarnessProcess>(home.path(), args);
  }
  // Lets the held check run: opens its FIFO for writing once the check waits on it, and closes it.
  void release() {
    int fd = -1;
    ASSERT_TRUE(wait_for([&] { return (fd = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                         std::chrono::seconds(60)));
    ::close(fd);
  }
};

std::string request(int id, const std::string& cmd, const std::string& args) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

// The requests sent while the check is held: writes (which wait for its verdict) among reads.
std::string nth_request(int id) {
  if (id % 3 == 0) return request(id, "list_projects", R"({"compact":true})");
  if (id % 3 == 1) return request(id, "get_project", R"({"projectId":"p","compact":true})");
  return request(id, "set_project_tags", R"({"projectId":"p","tags":["t)" + std::to_string(id) + R"("]})");
}

// A reply to a request sent before the end: a read answered before the verdict, or the damage.
void expect_sound_or_damage(const Value& reply, bool write) {
  SCOPED_TRACE(reply.dump());
  if (reply.contains("reject")) {
    ASSERT_TRUE(reply["reject"].contains("message"));
    EXPECT_TRUE(reply["reject"]["message"].get<std::string>().starts_with(kDamage));
  } else {
    EXPECT_FALSE(write) << "a write was answered ok on a damaged store";
    EXPECT_TRUE(reply.contains("resolve"));
  }
}

}  // namespace

TEST_F(DamageAnswers, OverJsonLinesEveryRequestSentBeforeTheEndIsAnswered) {
  auto h = start();
  // Reads do not wait for the check, nor for a write waiting on it.
  h->send(request(1, "set_project_tags", R"({"projectId":"p","tags":["first"]})"));
  h->send(request(2, "list_projects", R"({"compact":true})"));
  std::vector<std::string> lines_out;
  const Value listed = h->reply_to(2, &lines_out);
  ASSERT_TRUE(listed.contains("resolve")) << listed.dump() << h->error_output();
  lines_out.push_back(listed.dump());
  constexpr int kSent = 300;
  std::string lines;
  for (int id = 3; id <= kSent; ++id) lines += nth_request(id) + "\n";
  lines.pop_back();
  h->send(lines);
  release();
  // The input stays open: the harness ends by itself once it has answered what it was sent.
  for (std::string& text : h->rest()) lines_out.push_back(std::move(text));
  const auto replies = replies_by_id(lines_out);
  EXPECT_EQ(h->wait_exit(), 1);
  for (int id = 1; id <= kSent; ++id) {
    SCOPED_TRACE(id);
    const auto it = replies.find(id);
    ASSERT_NE(it, replies.end()) << "no answer";
    expect_sound_or_damage(it->second, id == 1 || (id >= 3 && id % 3 == 2));
  }
  EXPECT_TRUE(replies.at(1).contains("reject"));  // waited for the verdict, then refused
  EXPECT_NE(h->error_output().find("start-up failed: " + kDamage), std::string::npos) << h->error_output();
}

// Requests still coming once the damage is found (a writer that goes on writing, far more than a
// pipe holds): the harness goes on reading until its input pauses, so every one is answered, each
// with the damage.
TEST_F(DamageAnswers, OverJsonLinesTheRequestsStillInThePipeAreAnsweredToo) {
  auto h = start();
  h->send(request(1, "set_project_tags", R"({"projectId":"p","tags":["first"]})"));
  release();
  const Value first = h->reply_to(1);
  ASSERT_TRUE(first.contains("reject")) << first.dump() << h->error_output();
  // The damage is told (the reader told to end right after): then the rest comes, all at once.
  ASSERT_TRUE(wait_for([&] { return h->error_output().find("start-up failed: " + kDamage) != std::string::npos; },
                       std::chrono::seconds(60)))
      << h->error_output();
  constexpr int kSent = 3000;
  std::string lines;
  for (int id = 2; id <= kSent; ++id) lines += nth_request(id) + "\n";
  lines.pop_back();
  h->send(lines);
  h->close_input();
  const auto replies = replies_by_id(h->rest());
  EXPECT_EQ(h->wait_exit(), 1);
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kSent - 1));
  for (int id = 2; id <= kSent; ++id) {
    SCOPED_TRACE(id);
    const auto it = replies.find(id);
    ASSERT_NE(it, replies.end()) << "no answer";
    ASSERT_TRUE(it->second.contains("reject")) << it->second.dump();
    EXPECT_TRUE(it->second["reject"]["message"].get<std::string>().starts_with(kDamage)) << it->second.dump();
  }
}

TEST_F(DamageAnswers, OverHttpTheAddressComesFirstAndEveryRequestIsAnsweredWithTheDamage) {
  auto h = start({"--serve", "0"});
  // The address is printed while the check is still held.
  const std::optional<std::string> line = h->line();
  ASSERT_TRUE(line) << h->error_output();
  const std::string url = json::parse(*line)["serving"].get<std::string>();
  const std::size_t slash = url.find('/', 7);
  const std::string origin = url.substr(0, slash);
  const std::string invoke = url.substr(slash) + "invoke";
  const auto post = [&](const std::string& body) -> Value {
    httplib::Client client(origin);
    client.set_read_timeout(120, 0);
    const httplib::Result res = client.Post(invoke.c_str(), body, "application/json");
    if (!res) return "no answer";
    if (res->status != 200) return "HTTP " + std::to_string(res->status);
    return json::parse(res->body);
  };
  const auto body = [](const std::string& cmd, const std::string& args) {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
  };
  // Writes that wait for the verdict, sent at once, each on a connection of its own.
  constexpr int kWrites = 8;
  std::vector<Value> writes(kWrites);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWrites; ++i)
    clients.emplace_back([&, i] {
      writes[i] = post(body("set_project_tags", R"({"projectId":"p","tags":["t)" + std::to_string(i) + R"("]})"));
    });
  release();
  for (std::thread& t : clients) t.join();
  for (const Value& reply : writes) {
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_TRUE(reply.contains("reject")) << reply.dump();
    expect_sound_or_damage(reply, true);
  }
  // Once the verdict is in, the serve mode goes on answering every request with the damage, a
  // command that needs no store included, so a page that asks now can show it. A store's command
  // meets the damage as soon as the check gives its verdict, the serve mode a moment after: the wait
  // is for a command that needs no store.
  ASSERT_TRUE(wait_for([&] { return post(body("set_native_menu_locale", R"({"locale":"en"})")).contains("reject"); },
                       std::chrono::seconds(60)));
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"list_projects", R"({"compact":true})"},
           {"get_project", R"({"projectId":"p","compact":true})"},
           {"set_native_menu_locale", R"({"locale":"en"})"}}) {
    SCOPED_TRACE(cmd);
    const Value reply = post(body(cmd, args));
    ASSERT_TRUE(reply.is_object() && reply.contains("reject")) << reply.dump();
    EXPECT_TRUE(reply["reject"]["message"].get<std::string>().starts_with(kDamage)) << reply.dump();
  }
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 1);
  EXPECT_NE(h->error_output().find("start-up failed: " + kDamage), std::string::npos) << h->error_output();
}

}  // namespace damage_answers_test
