// Photo import end to end through the headless harness: the user's picks answered as dialogs,
// jobs followed through their events, and the photos as the project view shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "harness_process.h"
#include "support/files.h"
#include "support/photo_fixture.h"
#include "support/temp_dir.h"

namespace halvesta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kImportDemo = "demo-first-walk";

// The harness with every line it wrote kept, so that events can be looked for after the fact.
class ImportSession {
 public:
  explicit ImportSession(const fs::path& home) : process_(home) {}

  json::Value call(const std::string& cmd, const json::Value& args) {
    const int id = next_id_++;
    process_.send(json::Value({{"id", id}, {"cmd", cmd}, {"args", args}}).dump());
    std::vector<std::string> other;
    json::Value reply = process_.reply_to(id, &other);
    for (const std::string& line : other) lines_.push_back(json::parse(line));
    EXPECT_FALSE(reply.is_null()) << "no reply to " << cmd;
    return reply;
  }
  json::Value resolve(const std::string& cmd, const json::Value& args) {
    const json::Value reply = call(cmd, args);
    EXPECT_TRUE(reply.contains("resolve")) << cmd << ": " << reply.dump();
    return reply.value("resolve", json::Value());
  }
  json::Value reject(const std::string& cmd, const json::Value& args) {
    const json::Value reply = call(cmd, args);
    EXPECT_TRUE(reply.contains("reject")) << cmd << ": " << reply.dump();
    return reply.value("reject", json::Value());
  }
  void dialog(const json::Value& answer) { process_.send(json::Value({{"dialog", answer}}).dump()); }
  // The first line, seen or still to come, that `match` accepts; null when the output ends.
  json::Value wait_line(const std::function<bool(const json::Value&)>& match) {
    for (const json::Value& l : lines_)
      if (match(l)) return l;
    while (std::optional<std::string> text = process_.line()) {
      lines_.push_back(json::parse(*text));
      if (match(lines_.back())) return lines_.back();
    }
    return nullptr;
  }
  const std::vector<json::Value>& lines() const { return lines_; }
  pid_t pid() const { return process_.pid(); }
  int finish() {
    process_.close_input();
    for (const std::string& line : process_.rest()) lines_.push_back(json::parse(line));
    return process_.wait_exit();
  }

 private:
  HarnessProcess process_;
  std::vector<json::Value> lines_;
  int next_id_ = 1;
};

class HeadlessImport : public ::testing::Test {
 protected:
  HeadlessImport() : session_(dir_ / "xdg") {}

  // Picks `items` in the dialog of "choose_import" and answers the token.
  std::string choose(const std::vector<fs::path>& items, bool folder) {
    json::Value picked = json::Value::array();
    for (const fs::path& p : items) picked.push_back(p.string());
    session_.dialog(picked);
    const json::Value token = session_.resolve("choose_import", {{"projectId", kImportDemo}, {"folder", folder}});
    EXPECT_TRUE(token.is_string());
    return token.is_string() ? token.get<std::string>() : "";
  }
  std::string import(const std::string& token) {
    return session_.resolve("import_photos", {{"projectId", kImportDemo}, {"selectionToken", token}}).get<std::string>();
  }
  // Waits for the job's "photos:imported" and answers the job as "get_import_job" shows it.
  json::Value finished(const std::string& job_id) {
    const json::Value done = session_.wait_line([&](const json::Value& l) {
      return l.value("event", "") == "photos:imported" && l["payload"]["jobId"] == job_id;
    });
    EXPECT_FALSE(done.is_null()) << "job " << job_id << " did not finish";
    return session_.resolve("get_import_job", {{"jobId", job_id}});
  }
  std::vector<json::Value> progress_of(const std::string& job_id) {
    std::vector<json::Value> out;
    for (const json::Value& l : session_.lines())
      if (l.value("event", "") == "import_progress" && l["payload"]["jobId"] == job_id) out.push_back(l["payload"]);
    return out;
  }
  json::Value project() { return session_.resolve("get_project", {{"projectId", kImportDemo}}); }
  json::Value photo_named(const std::string& name) {
    const json::Value view = project();
    for (const json::Value& p : view["photos"])
      if (p["name"] == name) return p;
    ADD_FAILURE() << "no photo " << name;
    return nullptr;
  }

  TempDir dir_;
  ImportSession session_;
};

TEST_F(HeadlessImport, PickedFolderImportsNewFilesAndReportsKnownAndChangedOnes) {
  // A first start seeds the demo project with its photographs.
  const std::size_t demo_photos = project()["photos"].size();
  EXPECT_GT(demo_photos, 8u);

  const fs::path shoot = dir_ / "shoot";
  write_jpeg(shoot / "a.jpg", 64, 48, 10);
  write_jpeg(shoot / "b.jpg", 64, 48, 20);
  const std::string first = import(choose({shoot / "a.jpg", shoot / "b.jpg"}, false));
  EXPECT_EQ(finished(first)["imported"], 2);

  write_jpeg(shoot / "b.jpg", 64, 48, 200);  // edited elsewhere
  write_jpeg(shoot / "c.jpg", 64, 48, 30);
  write_jpeg(shoot / "d.jpg", 48, 64, 40);
  write_jpeg(shoot / "e.jpg", 64, 48, 50);
  const std::string token = choose({shoot}, true);
  const std::string second = import(token);
  const json::Value job = finished(second);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["total"], 5);
  EXPECT_EQ(job["completed"], 5);
  EXPECT_EQ(job["imported"], 3);
  EXPECT_EQ(job["skipped"], 1);
  EXPECT_TRUE(job["failures"].empty());
  ASSERT_EQ(job["changes"].size(), 1u);
  const json::Value change = job["changes"][0];
  EXPECT_EQ(change["path"], fs::canonical(shoot / "b.jpg").string());
  EXPECT_NE(change["previousSha256"], change["incomingSha256"]);

  // One progress event after the expansion and one per file, then the last; "photos:imported" once, after it.
  const std::vector<json::Value> progress = progress_of(second);
  ASSERT_EQ(progress.size(), 7u);
  EXPECT_EQ(progress.back()["status"], "completed");
  std::size_t last_progress = 0, imported_at = 0, imported_events = 0;
  const std::vector<json::Value>& lines = session_.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json::Value& l = lines[i];
    if (!l.contains("event") || !l["payload"].is_object() || l["payload"].value("jobId", "") != second) continue;
    if (l["event"] == "import_progress") last_progress = i;
    if (l["event"] == "photos:imported") {
      imported_at = i;
      ++imported_events;
      EXPECT_EQ(l["payload"], json::Value({{"jobId", second}, {"projectId", kImportDemo}}));
    }
  }
  EXPECT_EQ(imported_events, 1u);
  EXPECT_GT(imported_at, last_progress);
  EXPECT_EQ(project()["photos"].size(), demo_photos + 5);

  // The token served once.
  const json::Value reused = session_.reject("import_photos", {{"projectId", kImportDemo}, {"selectionToken", token}});
  EXPECT_EQ(reused["code"], "PATH_NOT_AUTHORIZED");
  EXPECT_EQ(reused["message"], "请先通过系统文件选择器授权照片路径");

  // Accepting the change adopts the file's current content.
  const json::Value changed = session_.resolve(
      "apply_photo_change",
      {{"projectId", kImportDemo}, {"photoId", change["photoId"]}, {"expectedRevision", project()["revision"]}});
  for (const json::Value& p : changed["photos"]) {
    if (p["id"] == change["photoId"]) {
      EXPECT_EQ(p["contentSha256"], change["incomingSha256"]);
    }
  }
  EXPECT_EQ(session_.reject("apply_photo_change", {{"projectId", kImportDemo},
                                                   {"photoId", change["photoId"]},
                                                   {"expectedRevision", changed["revision"]}})["code"],
            "CONFLICT");
  EXPECT_EQ(session_.resolve("cancel_import", {{"jobId", second}}), nullptr);  // finished: no effect
}

TEST_F(HeadlessImport, RelinkAcceptsOnlyTheSameFile) {
  const fs::path shoot = dir_ / "shoot";
  write_jpeg(shoot / "a.jpg", 64, 48, 10);
  write_jpeg(shoot / "other.jpg", 64, 48, 90);
  finished(import(choose({shoot / "a.jpg"}, false)));
  const json::Value photo = photo_named("a.jpg");
  fs::create_directories(dir_ / "moved");
  fs::rename(shoot / "a.jpg", dir_ / "moved" / "a-renamed.jpg");
  EXPECT_TRUE(photo_named("a.jpg")["isMissing"].get<bool>());

  const std::int64_t revision = project()["revision"].get<std::int64_t>();
  const json::Value args = {{"projectId", kImportDemo}, {"photoId", photo["id"]}, {"expectedRevision", revision}};
  session_.dialog({(shoot / "other.jpg").string()});
  const json::Value wrong = session_.reject("relink_photo", args);
  EXPECT_EQ(wrong["code"], "HASH_MISMATCH");
  session_.dialog(nullptr);
  EXPECT_EQ(session_.resolve("relink_photo", args), nullptr);  // cancelled

  session_.dialog({(dir_ / "moved" / "a-renamed.jpg").string()});
  const json::Value relinked = session_.resolve("relink_photo", args);
  EXPECT_EQ(relinked["revision"], revision + 1);
  const json::Value after = photo_named("a.jpg");
  EXPECT_EQ(after["originalPath"], fs::canonical(dir_ / "moved" / "a-renamed.jpg").string());
  EXPECT_FALSE(after["isMissing"].get<bool>());
}

TEST_F(HeadlessImport, RetryReimportsTheFilesThatFailed) {
  const fs::path shoot = dir_ / "shoot";
  write_jpeg(shoot / "good.jpg", 64, 48, 10);
  write_file(shoot / "bad.jpg", "not yet a picture");
  const std::string job_id = import(choose({shoot}, true));
  const json::Value job = finished(job_id);
  EXPECT_EQ(job["imported"], 1);
  ASSERT_EQ(job["failures"].size(), 1u);
  EXPECT_EQ(job["failures"][0]["path"], fs::canonical(shoot / "bad.jpg").string());

  write_jpeg(shoot / "bad.jpg", 64, 48, 60);  // repaired
  const json::Value retry = session_.resolve("retry_import", {{"jobId", job_id}});
  const json::Value again = finished(retry.get<std::string>());
  EXPECT_EQ(again["total"], 1);
  EXPECT_EQ(again["imported"], 1);
  EXPECT_TRUE(again["failures"].empty());
  EXPECT_EQ(session_.resolve("get_import_job", {{"jobId", job_id}})["failures"].size(), 1u);  // unchanged
  EXPECT_EQ(session_.reject("retry_import", {{"jobId", retry}})["code"], "INVALID_INPUT");
}

// Picked files swapped for links to a device that never ends, as the job reads them: each fails on
// its own, nothing is read from the device, and the job ends. A pipe named as a photo is never
// waited on.
TEST_F(HeadlessImport, FilesSwappedForLinksToADeviceWhileImportedFailEachAndAreNeverRead) {
  const fs::path shoot = dir_ / "shoot";
  std::vector<fs::path> picked;
  // Large enough to be still in hand when the swap comes, just after the job started.
  for (int i = 0; i < 8; ++i) {
    picked.push_back(shoot / ("b-" + std::to_string(i) + ".jpg"));
    write_jpeg(picked.back(), 2400, 1800, 20 * i);
  }
  const fs::path pipe = shoot / "c-pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string token = choose([&] {
    std::vector<fs::path> all = picked;
    all.push_back(pipe);
    return all;
  }(), false);
  const std::string job_id = import(token);
  for (const fs::path& file : picked) {
    const fs::path link = file.string() + ".link";
    fs::create_symlink("/dev/zero", link);
    fs::rename(link, file);
  }
  const json::Value job = finished(job_id);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["imported"], 0) << job.dump();
  std::map<std::string, std::string> codes;
  for (const json::Value& f : job["failures"]) codes[f["path"].get<std::string>()] = f["code"].get<std::string>();
  ASSERT_EQ(codes.size(), job["failures"].size()) << job.dump();
  // A file swapped before the job resolved its path is the device itself, which every such file
  // names once; one swapped after it fails under its own path.
  std::set<std::string> expected{fs::canonical(pipe).string()};
  for (const fs::path& file : picked) expected.insert(codes.contains(file.string()) ? file.string() : "/dev/zero");
  for (const std::string& path : expected) EXPECT_TRUE(codes.contains(path)) << path << " " << job.dump();
  ASSERT_EQ(codes.size(), expected.size()) << job.dump();
  // Swapped before it was resolved, a file is the device, no photo; after, a file that changed.
  for (const auto& [path, code] : codes)
    if (path != pipe.string()) {
      EXPECT_TRUE(code == "FILE_CHANGED" || code == "UNSUPPORTED_FORMAT") << path << " " << code;
    }
  EXPECT_EQ(codes[fs::canonical(pipe).string()], "FILE_TOO_LARGE");
  std::ifstream status("/proc/" + std::to_string(session_.pid()) + "/status");
  std::size_t peak_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kb = std::stoull(line.substr(6));
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, 200u * 1024) << "the harness's peak resident memory, kB";
  EXPECT_EQ(session_.finish(), 0);
}

TEST_F(HeadlessImport, FolderOfMoreThanTenThousandFilesIsRefusedAsAWhole) {
  const fs::path many = dir_ / "many";
  fs::create_directories(many);
  for (int i = 0; i <= 10000; ++i) std::ofstream(many / (std::to_string(i) + ".jpg"));
  const std::string job_id = import(choose({many}, true));
  const json::Value job = finished(job_id);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["total"], 0);
  EXPECT_EQ(job["completed"], 0);
  ASSERT_EQ(job["failures"].size(), 1u);
  EXPECT_EQ(job["failures"][0]["code"], "IMPORT_LIMIT");
  EXPECT_EQ(job["failures"][0]["message"], "单次最多导入 10000 张照片");
  EXPECT_EQ(job["failures"][0]["path"], many.string());
  EXPECT_EQ(session_.finish(), 0);
}

}  // namespace
}  // namespace halvesta::testing
