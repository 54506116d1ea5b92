// First starts killed at random moments, each followed by normal starts on the same data root.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "harness_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace start_faults_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

namespace fs = std::filesystem;

// The demo project as a start answers it, without what differs between two first starts (ids,
// times, the data root's path): its texts, revision and events, and each photo's facts, with
// whether its original holds the bytes its digest names and its thumbnail and preview are there.
std::string demo_summary(const json::Value& project) {
  std::ostringstream out;
  out << project["title"].get<std::string>() << '|' << project["revision"] << '|' << project["events"].size() << '|'
      << project["photos"].size() << '\n';
  for (const json::Value& p : project["photos"]) {
    out << p["index"] << ' ' << p["name"].get<std::string>() << ' ' << p["contentSha256"].get<std::string>() << ' '
        << p["width"] << 'x' << p["height"] << ' ' << p["fileSize"] << ' ' << p["status"].get<std::string>() << ' '
        << p["rating"] << ' ' << p["isMissing"];
    const fs::path original = p["originalPath"].get<std::string>();
    std::error_code ec;
    out << (fs::exists(original, ec) && base::sha256_hex(read_file(original)) == p["contentSha256"].get<std::string>()
                ? " original"
                : " ORIGINAL DIFFERS");
    for (const char* key : {"thumbnailPath", "previewPath"}) {
      const fs::path file = p[key].get<std::string>();
      out << (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 ? " file" : " FILE MISSING");
    }
    out << '\n';
  }
  return out.str();
}

constexpr const char* kGetDemo = R"({"id":1,"cmd":"get_project","args":{"projectId":"demo-first-walk"}})";

// One normal start: what it answers for the demo project, or what went wrong.
std::string start_and_read_demo(const fs::path& home) {
  HarnessProcess h(home);
  h.send(kGetDemo);
  const json::Value reply = h.reply_to(1);
  h.close_input();
  const int status = h.wait_exit();
  if (!reply.is_object() || !reply.contains("resolve"))
    return "no project: " + reply.dump() + " exit " + std::to_string(status) + ": " + h.error_output();
  if (status != 0) return "exit " + std::to_string(status) + ": " + h.error_output();
  return demo_summary(reply["resolve"]);
}

}  // namespace

TEST(StartFaults, FirstStartsKilledAtRandomMomentsLeaveADataRootEveryLaterStartOpens) {
  TempDir reference_home("halvesta-first-start");
  const std::string reference = start_and_read_demo(reference_home.path());
  ASSERT_NE(reference.find("|10|10\n"), std::string::npos) << reference;

  constexpr int kTrials = 40;
  constexpr int kAtOnce = 8;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_us(0, 120'000);
  std::vector<int> kill_after(kTrials);
  for (int& us : kill_after) us = moment_us(random);
  std::vector<std::string> failures(kTrials);
  std::atomic<int> next{0};
  const auto run_trials = [&] {
    for (int i = next++; i < kTrials; i = next++) {
      TempDir home("halvesta-killed-start");
      {
        HarnessProcess killed(home.path());
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after[i]));
        killed.signal(SIGKILL);
        killed.wait_exit();
      }
      for (int start = 1; start <= 2 && failures[i].empty(); ++start) {
        const std::string answer = start_and_read_demo(home.path());
        if (answer != reference) failures[i] = "start " + std::to_string(start) + " after the kill: " + answer;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kAtOnce; ++w) workers.emplace_back(run_trials);
  for (std::thread& w : workers) w.join();
  for (int i = 0; i < kTrials; ++i)
    EXPECT_EQ(failures[i], "") << "seed " << seed << ", trial " << i << " killed after " << kill_after[i] << " us";
}

}  // namespace start_faults_test
