// The read of a project's decision history up to a row cursor.
#include <gtest/gtest.h>

#include <limits>

#include "store/project_view.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace events_through_test {

using namespace halvesta;
using namespace halvesta::testing;

TEST(EventsThrough, BoundsByRowAndOrdersNewestFirst) {
  TempDir dir{"halvesta-events"};
  store::Store s = store::Store::open(dir / "projects.sqlite");
  store::Lease db = s.lease();
  for (const char* p : {"p", "q"}) {
    ProjectRow row;
    row.id = p;
    insert_project(db, row);
  }
  EventRow ev;
  // Rows 1..4: two of them share a time; one belongs to another project.
  for (auto [id, project, at] :
       {std::tuple{"e1", "p", "2024-05-01T00:00:00+00:00"}, std::tuple{"x1", "q", "2024-05-09T00:00:00+00:00"},
        std::tuple{"e2", "p", "2024-05-03T00:00:00+00:00"}, std::tuple{"e3", "p", "2024-05-03T00:00:00+00:00"}}) {
    ev.id = id;
    ev.project_id = project;
    ev.created_at = at;
    insert_decision_event(db, ev);
  }
  auto ids = [&](std::int64_t cursor) {
    std::vector<std::string> out;
    for (const store::DecisionEvent& e : store::events_through(db, "p", cursor)) out.push_back(e.id);
    return out;
  };
  EXPECT_TRUE(ids(0).empty());
  EXPECT_EQ(ids(std::numeric_limits<std::int64_t>::max()), (std::vector<std::string>{"e3", "e2", "e1"}));
  EXPECT_EQ(ids(3), (std::vector<std::string>{"e2", "e1"}));
}

// The whole history read a page at a time: the same events in the same order as one read, each
// page within its bound (at least one event), and the streamed text that of `append_events_through`.
TEST(EventsThrough, PagesHoldTheirBoundAndStreamTheSameText) {
  TempDir dir{"halvesta-event-pages"};
  store::Store s = store::Store::open(dir / "projects.sqlite");
  {
    store::Lease db = s.lease();
    ProjectRow row;
    row.id = "p";
    insert_project(db, row);
    EventRow ev;
    ev.project_id = "p";
    // Forty events of 1 KB texts each; every two share a time, so a page may end between them.
    for (int i = 0; i < 40; ++i) {
      ev.id = "e" + std::to_string(i);
      ev.created_at = "2024-05-" + std::to_string(10 + i / 2) + "T00:00:00+00:00";
      ev.previous_json = R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(1000, 'x') + "\"}";
      ev.next_json = i % 5 ? ev.previous_json : std::nullopt;
      insert_decision_event(db, ev);
    }
  }
  std::string whole;
  std::vector<std::string> ids;
  std::int64_t last = 0;
  {
    store::Lease db = s.lease();
    store::append_events_through(db, "p", std::numeric_limits<std::int64_t>::max(), whole);
    for (const store::DecisionEvent& e : store::events_through(db, "p", 30)) ids.push_back(e.id);
    last = store::last_event_row(db, "p");
    EXPECT_GT(store::events_text_size(db, "p", last), 40u * 1000);
  }
  EXPECT_EQ(last, 40);
  for (const std::size_t bound : {std::size_t{1}, std::size_t{5000}, std::size_t{1} << 30}) {
    std::vector<std::string> paged;
    std::size_t pages = 0;
    store::each_event_page(s, "p", 30, [&](std::vector<store::DecisionEvent>& page) {
      ++pages;
      ASSERT_FALSE(page.empty());
      // A page ends at the first event that reaches its bound.
      EXPECT_LE(page.size(), bound == 1 ? 1u : bound == 5000 ? 3u : 40u);
      for (const store::DecisionEvent& e : page) paged.push_back(e.id);
    }, bound);
    EXPECT_EQ(paged, ids) << bound;
    EXPECT_EQ(pages, bound == 1 ? 30u : bound == 5000 ? 10u : 1u);
  }
  std::string streamed;
  std::size_t parts = 0;
  store::stream_events_through(s, "p", std::numeric_limits<std::int64_t>::max(), [&](std::string_view part) {
    streamed += part;
    ++parts;
  });
  EXPECT_EQ(streamed, whole);
  EXPECT_EQ(parts, 3u);  // "[", one page, "]"
}

}  // namespace events_through_test
