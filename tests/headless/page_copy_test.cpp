// The serve mode's copy of what the page keeps, in this process: the place of each page's last
// send taken is kept with the copy, so a send older than one taken is refused after a restart and
// after any number of other pages, and a copy written before the places were kept is still read.
#include "page_copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

std::string note(PageCopy& copy) {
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
  PageCopy again(file);
  EXPECT_EQ(note(again), "then sent");
}

// Each tab's own entries stay its own; those of a tab gone (it left and was not heard for a while,
// or was silent for long) become the next asking tab's, unless that tab has a name of its own
// already; a tab reloaded in time (heard again) keeps its own.
TEST(PageCopy, GivesAGoneTabsEntriesToOneAskingTabOnly) {
  std::atomic<std::int64_t> ms{1'000'000};
  const CopyClock clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  const auto step = [&](std::chrono::milliseconds by) { ms += by.count(); };
  testing::TempDir dir("halvesta-page-copy");
  const std::filesystem::path file = dir / "page-storage";
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002",
                    c = "cccccccc-0000-4000-8000-000000000003";
  const auto own = [](const std::string& tab, const std::string& name) { return std::string(kTabPrefix) + tab + "/" + name; };
  const auto tab_send = [&](const std::string& tab, const std::string& name, const std::string& value, bool left) {
    json::Value body = json::Value::object();
    body["entries"] = json::Value::object();
    body["entries"][own(tab, name)] = value;
    body["tab"] = tab;
    if (left) body["left"] = true;
    return body;
  };
  const auto names = [&](const json::Ordered& answer) {
    std::vector<std::string> out;
    for (const auto& [name, value] : answer["entries"].items()) out.push_back(name);
    return out;
  };
  PageCopy copy(file, kMaxCopyPages, clock);
  ASSERT_FALSE(copy.take(tab_send(a, "halvesta.edits.pending.v1.p", "a's edits", true)));
  ASSERT_FALSE(copy.take(tab_send(a, "halvesta.place.p", "a's place", true)));
  ASSERT_FALSE(copy.take(tab_send(b, "halvesta.edits.pending.v1.p", "b's edits", false)));
  // a left just now: not gone yet (a reload of it is heard first)
  step(kTabLeftFor - std::chrono::seconds(1));
  EXPECT_EQ(names(copy.answer(std::nullopt, {}, c)),
            (std::vector<std::string>{own(a, "halvesta.edits.pending.v1.p"), own(a, "halvesta.place.p"), own(b, "halvesta.edits.pending.v1.p")}));
  // a is gone now; b has a name of a's already, so a's entries go to c, the next tab asking, and its place goes
  step(std::chrono::seconds(1));
  EXPECT_EQ(names(copy.answer(std::nullopt, {}, b)), (std::vector<std::string>{own(a, "halvesta.edits.pending.v1.p"), own(a, "halvesta.place.p"),
                                                                              own(b, "halvesta.edits.pending.v1.p")}));
  const json::Ordered to_c = copy.answer(std::nullopt, {}, c);
  EXPECT_EQ(names(to_c), (std::vector<std::string>{own(b, "halvesta.edits.pending.v1.p"), own(c, "halvesta.edits.pending.v1.p")}));
  EXPECT_EQ(to_c["entries"][own(c, "halvesta.edits.pending.v1.p")], "a's edits");
  // once only: kept in the file as c's
  EXPECT_EQ(names(PageCopy(file).answer()), names(to_c));
  // b and c, heard within the silence allowed, stay theirs; silent past it, they go to the next tab
  // asking, one of them (the other holds the same name)
  const auto heard = [&](const std::string& tab) {
    json::Value word = json::Value::object();
    word["entries"] = json::Value::object();
    word["tab"] = tab;
    return copy.take(word);
  };
  step(kTabSilentFor - std::chrono::seconds(1));
  EXPECT_EQ(names(copy.answer(std::nullopt, {}, a)), names(to_c));
  ASSERT_FALSE(heard(b));
  ASSERT_FALSE(heard(c));
  step(kTabSilentFor - std::chrono::seconds(1));
  EXPECT_EQ(names(copy.answer(std::nullopt, {}, a)), names(to_c));
  step(std::chrono::seconds(2));
  const json::Ordered to_a = copy.answer(std::nullopt, {}, a);
  EXPECT_EQ(names(to_a), (std::vector<std::string>{own(a, "halvesta.edits.pending.v1.p"), own(c, "halvesta.edits.pending.v1.p")}));
  EXPECT_EQ(to_a["entries"][own(a, "halvesta.edits.pending.v1.p")], "b's edits");
}

}  // namespace
}  // namespace halvesta::headless
