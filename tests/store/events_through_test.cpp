// The read of a project's decision history up to a row cursor.
#include <gtest/gtest.h>

#include <limits>

#include "store/project_view.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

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
