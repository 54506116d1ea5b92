// The serve mode's copy of what the page keeps, in this process: the place of each page's last
// send taken is kept with the copy, so a send older than one taken is refused after a restart and
// after any number of other pages, and a copy written before the places were kept is still read.
#include "page_copy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace halvesta::headless {
namespace {

json::Value send(const std::string& page, std::uint64_t order, const std::string& value) {
  json::Value body = json::Value::object();
  body["entries"] = json::Value::object();
  body["entries"]["halvesta.note"] = value;
  body["page"] = page;
  body["order"] = order;
  return body;
}

std::string note(const PageCopy& copy) {
  const json::Ordered answer = copy.answer();
  return answer["entries"].contains("halvesta.note") ? answer["entries"]["halvesta.note"].get<std::string>() : "";
}

struct Step {
  std::string what;
  std::string page;  // empty: the copy is read again from its file (a restart)
  std::uint64_t order = 0;
  bool taken = false;
};

TEST(PageCopy, RefusesASendOlderThanOneTakenAcrossARestart) {
  testing::TempDir dir("halvesta-page-copy");
  const std::filesystem::path file = dir / "page-storage";
  const std::vector<Step> steps = {
      {"a page's first send", "a", 100, true},
      {"the same place again", "a", 100, false},
      {"a later send", "a", 102, true},
      {"restart", "", 0, false},
      {"an older send after the restart", "a", 101, false},
      {"another page's send, whatever its place", "b", 5, true},
      {"restart", "", 0, false},
      {"the other page's older send", "b", 4, false},
      {"the first page goes on", "a", 103, true},
  };
  auto copy = std::make_unique<PageCopy>(file);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.page.empty()) {
      const std::string before = note(*copy);
      copy = std::make_unique<PageCopy>(file);
      EXPECT_EQ(copy->refused(), "");
      EXPECT_EQ(note(*copy), before);
      continue;
    }
    const std::string value = step.page + std::to_string(step.order);
    const std::string kept = note(*copy);
    const std::optional<std::string> why = copy->take(send(step.page, step.order, value));
    EXPECT_EQ(!why, step.taken) << why.value_or("");
    EXPECT_EQ(note(*copy), step.taken ? value : kept);
  }
}

// Past the pages it keeps by name, the copy lets the earliest go and refuses any page it no longer
// knows at or below that page's place, after a restart too; a page that starts later (its places
// begin later) is taken.
TEST(PageCopy, RefusesAnOldSendAfterAnyNumberOfOtherPages) {
  EXPECT_EQ(kMaxCopyPages, 4096u);  // the product's
  testing::TempDir dir("halvesta-page-copy");
  const std::filesystem::path file = dir / "page-storage";
  constexpr std::size_t kPages = 8;
  {
    PageCopy copy(file, kPages);
    ASSERT_FALSE(copy.take(send("early", 1000, "early")));
    for (std::size_t i = 0; i < 3 * kPages; ++i)
      ASSERT_FALSE(copy.take(send("page-" + std::to_string(i), 2000 + i, "later"))) << i;
    EXPECT_TRUE(copy.take(send("early", 1001, "early again")));
  }
  PageCopy restarted(file, kPages);
  EXPECT_TRUE(restarted.take(send("early", 1001, "early again")));
  EXPECT_TRUE(restarted.take(send("never seen", 2000 + 2 * kPages - 1, "at or below the floor")));
  EXPECT_FALSE(restarted.take(send("page-23", 2024, "a page still kept")));
  EXPECT_FALSE(restarted.take(send("new", 3000, "a new page")));
  EXPECT_EQ(note(restarted), "a new page");
}

// A copy kept before the places were ({"entries": ...} alone) is read as it was.
TEST(PageCopy, ReadsACopyKeptWithoutPlaces) {
  testing::TempDir dir("halvesta-page-copy");
  const std::filesystem::path file = dir / "page-storage";
  {
    std::ofstream out(file);
    out << R"({"entries":{"halvesta.note":"kept before"}})" << "\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  PageCopy copy(file);
  EXPECT_EQ(copy.refused(), "");
  EXPECT_EQ(note(copy), "kept before");
  EXPECT_FALSE(copy.take(send("a", 1, "then sent")));
  EXPECT_EQ(note(PageCopy(file)), "then sent");
}

}  // namespace
}  // namespace halvesta::headless
