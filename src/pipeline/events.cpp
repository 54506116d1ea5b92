/*
 * Builds the JSON payloads of the page's events and hands them to the sink. The small emitters
 * each send one event through the shared emit helper, which swallows exceptions, and the combined
 * ones call them in a fixed order. Because a failed delivery is dropped, a later event of the same
 * group is still sent.
 */
#include "pipeline/events.h"

namespace halvesta::pipeline::events {
namespace {

template <typename Payload>
void emit(platform::EventSink& sink, std::string_view event, const Payload& payload) {
  try {
    sink.emit(event, payload);
  } catch (...) {
    // Delivery is best effort; the emitter never fails because of it.
  }
}

json::Value ids(std::string_view project_id) {
  json::Value p = json::Value::object();
  p["projectId"] = project_id;
  return p;
}

// Extends the one-argument form, so payloads with and without a request id share the same project
// member.
json::Value ids(std::string_view project_id, std::string_view request_id) {
  json::Value p = ids(project_id);
  p["requestId"] = request_id;
  return p;
}

}  // namespace

void project_changed(platform::EventSink& sink, std::string_view project_id, std::int64_t revision,
                     std::string_view request_id) {
  json::Value p = ids(project_id, request_id);
  p["revision"] = revision;
  emit(sink, kProjectChanged, p);
}

void project_shared(platform::EventSink& sink, std::string_view project_id) {
  // Uses the same event name as project_changed but carries no revision or request id, so a
  // listener must accept a payload without them.
  emit(sink, kProjectChanged, ids(project_id));
}

void agent_task_updated(platform::EventSink& sink, std::string_view project_id) {
  emit(sink, kAgentTaskUpdated, ids(project_id));
}

void agent_task_updated(platform::EventSink& sink, std::string_view project_id, std::string_view request_id) {
  emit(sink, kAgentTaskUpdated, ids(project_id, request_id));
}

void draft_updated(platform::EventSink& sink, std::string_view project_id) {
  emit(sink, kDraftUpdated, ids(project_id));
}

void draft_updated(platform::EventSink& sink, std::string_view project_id, std::string_view request_id) {
  emit(sink, kDraftUpdated, ids(project_id, request_id));
}

void cloud_login_updated(platform::EventSink& sink) { emit(sink, kCloudLoginUpdated, json::Value(nullptr)); }

void import_progress(platform::EventSink& sink, const store::ImportJob& job) {
  emit(sink, kImportProgress, store::to_json(job));
}

void photos_imported(platform::EventSink& sink, std::string_view job_id, std::string_view project_id) {
  json::Value p = ids(project_id);
  p["jobId"] = job_id;
  emit(sink, kPhotosImported, p);
}

void formal_command_changed(platform::EventSink& sink, std::string_view project_id, std::int64_t revision,
                            std::string_view request_id, std::string_view command_type) {
  project_changed(sink, project_id, revision, request_id);
  agent_task_updated(sink, project_id, request_id);
  // The draft event follows only for the four draft commands; an UpdateProject, for example, sends
  // the first two events and stops.
  if (is_draft_command(command_type)) draft_updated(sink, project_id, request_id);
}

void drafts_rechecked(platform::EventSink& sink, std::string_view project_id) {
  draft_updated(sink, project_id);
  agent_task_updated(sink, project_id);
}

void import_job_progress(platform::EventSink& sink, const store::ImportJob& job) {
  import_progress(sink, job);
  // Any status other than "running" counts as finished, whether or not the job succeeded. Each
  // call with such a job sends the second event again.
  if (job.status != "running") photos_imported(sink, job.jobId, job.projectId);
}

bool is_draft_command(std::string_view type) {
  // The names must match the command type strings exactly, so a new draft command has to be added
  // here to announce itself.
  return type == "ApplyDraft" || type == "RebaseDraft" || type == "UpdateDraft" || type == "DiscardDraft";
}

UpdateNotifier update_notifier(platform::EventSink& sink) {
  // The function keeps a reference to the sink and not a copy.
  return [&sink](const std::string& project_id) { agent_task_updated(sink, project_id); };
}

}  // namespace halvesta::pipeline::events
