#pragma once
// The events that tell the page about changes, with their payloads. Emitting is fire-and-forget:
// a failure to deliver is ignored by every emitter.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/events.h"
#include "store/domain.h"

namespace halvesta::pipeline::events {

inline constexpr std::string_view kProjectChanged = "project:changed";
inline constexpr std::string_view kAgentTaskUpdated = "agent:task:updated";
inline constexpr std::string_view kDraftUpdated = "draft:updated";
inline constexpr std::string_view kCloudLoginUpdated = "cloud-login-updated";
inline constexpr std::string_view kImportProgress = "import_progress";
inline constexpr std::string_view kPhotosImported = "photos:imported";

// "project:changed" {projectId, revision, requestId} after a formal command that changed the
// project; {projectId} after the project was shared.
void project_changed(platform::EventSink& sink, std::string_view project_id, std::int64_t revision,
                     std::string_view request_id);
void project_shared(platform::EventSink& sink, std::string_view project_id);
// "agent:task:updated" {projectId} or {projectId, requestId}.
void agent_task_updated(platform::EventSink& sink, std::string_view project_id);
void agent_task_updated(platform::EventSink& sink, std::string_view project_id, std::string_view request_id);
// "draft:updated" {projectId} or {projectId, requestId}.
void draft_updated(platform::EventSink& sink, std::string_view project_id);
void draft_updated(platform::EventSink& sink, std::string_view project_id, std::string_view request_id);
// "cloud-login-updated" with a null payload.
void cloud_login_updated(platform::EventSink& sink);
// "import_progress" with the job in its record form.
void import_progress(platform::EventSink& sink, const store::ImportJob& job);
// "photos:imported" {jobId, projectId}.
void photos_imported(platform::EventSink& sink, std::string_view job_id, std::string_view project_id);

// The fixed orders of the emitters that send more than one event:
// a committed formal command whose receipt reports a change: "project:changed",
// "agent:task:updated", and "draft:updated" for the four draft commands;
void formal_command_changed(platform::EventSink& sink, std::string_view project_id, std::int64_t revision,
                            std::string_view request_id, std::string_view command_type);
// a draft-evidence re-check that re-checked at least one draft: "draft:updated", then
// "agent:task:updated", each {projectId};
void drafts_rechecked(platform::EventSink& sink, std::string_view project_id);
// an import job's progress: "import_progress", then "photos:imported" once it no longer runs.
void import_job_progress(platform::EventSink& sink, const store::ImportJob& job);

// "ApplyDraft", "RebaseDraft", "UpdateDraft" and "DiscardDraft".
bool is_draft_command(std::string_view command_type);

// The notifier the agent engine calls after a background run changed a project's agent state:
// emits "agent:task:updated" {projectId}. Safe to call from several threads at once; `sink` must
// outlive it.
using UpdateNotifier = std::function<void(const std::string& project_id)>;
UpdateNotifier update_notifier(platform::EventSink& sink);

}  // namespace halvesta::pipeline::events
