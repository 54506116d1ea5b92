// The events to the page: names, payloads and the order of emitters that send several.
#include "pipeline/events.h"

#include <gtest/gtest.h>

#include "support/recording_platform.h"

namespace events_test {

using namespace halvesta;
using namespace halvesta::pipeline;
using Delivery = halvesta::testing::RecordingEvents::Delivery;

namespace {

// Sends every call into one sink and compares the whole list, so a missing, extra or reordered
// event fails as well as a wrong payload.
TEST(Events, PayloadsOfTheCatalogue) {
  halvesta::testing::RecordingEvents sink;
  events::project_changed(sink, "p1", 7, "cmd-1");
  events::project_shared(sink, "p1");
  events::agent_task_updated(sink, "p1");
  // The request id is optional: when omitted, as in the call above, the payload has no requestId
  // member at all rather than a null one.
  events::agent_task_updated(sink, "p1", "req-1");
  events::draft_updated(sink, "p1");
  events::draft_updated(sink, "p1", "req-1");
  events::cloud_login_updated(sink);
  events::photos_imported(sink, "job-1", "p1");
  // update_notifier sends nothing by itself; it returns a callable, and calling that with a
  // project id sends agent:task:updated.
  events::update_notifier(sink)("p2");
  // project_shared reuses the name project:changed but carries neither requestId nor revision, so
  // a listener cannot count on those members. An event without data still has a payload, the text
  // null.
  EXPECT_EQ(sink.events(), (std::vector<Delivery>{
                               {"project:changed", R"({"projectId":"p1","requestId":"cmd-1","revision":7})"},
                               {"project:changed", R"({"projectId":"p1"})"},
                               {"agent:task:updated", R"({"projectId":"p1"})"},
                               {"agent:task:updated", R"({"projectId":"p1","requestId":"req-1"})"},
                               {"draft:updated", R"({"projectId":"p1"})"},
                               {"draft:updated", R"({"projectId":"p1","requestId":"req-1"})"},
                               {"cloud-login-updated", "null"},
                               {"photos:imported", R"({"jobId":"job-1","projectId":"p1"})"},
                               {"agent:task:updated", R"({"projectId":"p2"})"},
                           }));
}

// The same job is sent twice with only its status changed, so the additional event after the
// second call can only come from the status.
TEST(Events, ImportProgressCarriesTheJobInFieldOrder) {
  halvesta::testing::RecordingEvents sink;
  store::ImportJob job;
  job.jobId = "j";
  job.projectId = "p";
  job.status = "running";
  job.total = 2;
  job.completed = 1;
  job.imported = 1;
  events::import_job_progress(sink, job);
  job.status = "cancelled";
  events::import_job_progress(sink, job);
  const std::string running = R"({"jobId":"j","projectId":"p","status":"running","completed":1,"total":2,)"
                              R"("imported":1,"skipped":0,"changes":[],"failures":[]})";
  const std::string cancelled = R"({"jobId":"j","projectId":"p","status":"cancelled","completed":1,"total":2,)"
                                R"("imported":1,"skipped":0,"changes":[],"failures":[]})";
  // A running job gives progress alone, even with one photo already imported. Once cancelled at 1
  // of 2, it gives its progress first and then photos:imported.
  EXPECT_EQ(sink.events(), (std::vector<Delivery>{{"import_progress", running},
                                                  {"import_progress", cancelled},
                                                  {"photos:imported", R"({"jobId":"j","projectId":"p"})"}}));
}

// The command type selects which events follow project:changed. The four draft commands add
// draft:updated at the end; SetPhotoNote and ApplyProposal stop after agent:task:updated.
TEST(Events, OrderOfEmittersThatSendSeveral) {
  struct Case {
    const char* type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SetPhotoNote", {"project:changed", "agent:task:updated"}},
      {"ApplyDraft", {"project:changed", "agent:task:updated", "draft:updated"}},
      {"RebaseDraft", {"project:changed", "agent:task:updated", "draft:updated"}},
      {"UpdateDraft", {"project:changed", "agent:task:updated", "draft:updated"}},
      {"DiscardDraft", {"project:changed", "agent:task:updated", "draft:updated"}},
      {"ApplyProposal", {"project:changed", "agent:task:updated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh sink for each case, since a sink accumulates what it receives and names are compared
    // as a full list.
    halvesta::testing::RecordingEvents sink;
    events::formal_command_changed(sink, "p", 3, "cmd", c.type);
    std::vector<std::string> names;
    for (const Delivery& d : sink.events()) {
      names.push_back(d.name);
      // project:changed is left out because its payload also holds the revision; the other events
      // carry just the project and request ids.
      if (d.name != "project:changed") {
        EXPECT_EQ(d.text, R"({"projectId":"p","requestId":"cmd"})");
      }
    }
    EXPECT_EQ(names, c.names);
  }
  halvesta::testing::RecordingEvents sink;
  // Here draft:updated comes before agent:task:updated, the reverse of the order after a draft
  // command, and no request id is sent.
  events::drafts_rechecked(sink, "p");
  EXPECT_EQ(sink.events(), (std::vector<Delivery>{{"draft:updated", R"({"projectId":"p"})"},
                                                  {"agent:task:updated", R"({"projectId":"p"})"}}));
}

// Emitters must swallow a delivery error, so that a page which cannot be reached does not make the
// calling operation fail. ApplyDraft is used because it sends three events.
TEST(Events, AFailedDeliveryIsIgnored) {
  halvesta::testing::RecordingEvents sink;
  sink.refuse = true;
  EXPECT_NO_THROW(events::formal_command_changed(sink, "p", 3, "cmd", "ApplyDraft"));
  EXPECT_NO_THROW(events::update_notifier(sink)("p"));
  EXPECT_NO_THROW(events::import_job_progress(sink, store::ImportJob{}));
  EXPECT_NO_THROW(events::cloud_login_updated(sink));
}

}  // namespace

}  // namespace events_test
