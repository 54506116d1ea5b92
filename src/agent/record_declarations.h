#pragma once
// The declarations of the agent records (base/record): each record's fields once, in declared
// order, with their rules. Their text and value forms (agent/types.cpp) and their reader
// (agent/record_reader.h) follow from them.
#include "agent/types.h"
#include "base/record.h"

namespace halvesta::agent {

constexpr auto declaration(const Budget*) {
  return record::declare<Budget>(
      "Budget", record::UnknownKeys::Refuse, record::field("maxModelTurns", &Budget::maxModelTurns),
      record::field("maxToolCalls", &Budget::maxToolCalls),
      record::field("maxDurationSeconds", &Budget::maxDurationSeconds),
      record::field("maxCloudImages", &Budget::maxCloudImages),
      record::field("maxCostMinorUsd", &Budget::maxCostMinorUsd),
      record::field("maxContextTokens", &Budget::maxContextTokens),
      record::field("maxTotalTokens", &Budget::maxTotalTokens),
      record::field("maxOutputTokens", &Budget::maxOutputTokens));
}

constexpr auto declaration(const Usage*) {
  return record::declare<Usage>("Usage", record::UnknownKeys::Skip, record::field("modelTurns", &Usage::modelTurns),
                                record::field("toolCalls", &Usage::toolCalls),
                                record::field("inputEstimate", &Usage::inputEstimate),
                                record::field("outputEstimate", &Usage::outputEstimate),
                                record::field("cloudImages", &Usage::cloudImages),
                                record::field("costMinorUsd", &Usage::costMinorUsd));
}

constexpr auto declaration(const ToolCall*) {
  return record::declare<ToolCall>("ToolCall", record::UnknownKeys::Refuse, record::field("callId", &ToolCall::callId),
                                   record::field("name", &ToolCall::name), record::field("args", &ToolCall::args));
}

constexpr auto declaration(const ToolError*) {
  return record::declare<ToolError>("ToolError", record::UnknownKeys::Skip, record::field("code", &ToolError::code),
                                    record::field("retryable", &ToolError::retryable),
                                    record::field("message", &ToolError::message));
}

constexpr auto declaration(const ToolResult*) {
  return record::declare<ToolResult>(
      "ToolResult", record::UnknownKeys::Skip, record::field("callId", &ToolResult::callId),
      record::field("ok", &ToolResult::ok), record::field("result", &ToolResult::result),
      record::field("error", &ToolResult::error), record::field("observationRefs", &ToolResult::observationRefs),
      record::field("durationMs", &ToolResult::durationMs),
      record::field("billingEstimate", &ToolResult::billingEstimate));
}

// The outcomes' declared names are their "kind" tags.
constexpr auto declaration(const ToolCallsOutcome*) {
  return record::declare<ToolCallsOutcome>("tool_calls", record::UnknownKeys::Refuse,
                                           record::field("calls", &ToolCallsOutcome::calls));
}
constexpr auto declaration(const NeedsInputOutcome*) {
  return record::declare<NeedsInputOutcome>("needs_input", record::UnknownKeys::Refuse,
                                            record::field("question", &NeedsInputOutcome::question));
}
constexpr auto declaration(const FinalDraftsOutcome*) {
  return record::declare<FinalDraftsOutcome>("final_drafts", record::UnknownKeys::Refuse,
                                             record::field("draft_ids", &FinalDraftsOutcome::draft_ids),
                                             record::field("summary", &FinalDraftsOutcome::summary));
}
constexpr auto declaration(const NoActionOutcome*) {
  return record::declare<NoActionOutcome>("no_action", record::UnknownKeys::Refuse,
                                          record::field("reason", &NoActionOutcome::reason));
}

constexpr auto declaration(const CanvasTaskSource*) {
  return record::declare<CanvasTaskSource>("CanvasTaskSource", record::UnknownKeys::Refuse,
                                           record::field("boardId", &CanvasTaskSource::boardId),
                                           record::field("revision", &CanvasTaskSource::revision),
                                           record::field("selectedNodeIds", &CanvasTaskSource::selectedNodeIds));
}

constexpr auto declaration(const DraftReference*) {
  return record::declare<DraftReference>("DraftReference", record::UnknownKeys::Refuse,
                                         record::field("kind", &DraftReference::kind),
                                         record::field("id", &DraftReference::id),
                                         record::field("revision", &DraftReference::revision));
}

// The commands' declared names are their "type" tags. A "StartConversation" of an older
// interface may stop before its recovery flag, its detail photos and its continuation.
constexpr auto declaration(const StartConversation*) {
  using C = StartConversation;
  return record::declare<C>(
      "StartConversation", record::UnknownKeys::Refuse,
      record::field("allowQueuedRecovery", &C::allowQueuedRecovery, record::WhenSet | record::MayEnd),
      record::field("expectedAccountId", &C::expectedAccountId), record::field("goal", &C::goal),
      record::field("selectedPhotoIds", &C::selectedPhotoIds), record::field("focusPhotoIds", &C::focusPhotoIds),
      record::field("detailPhotoIds", &C::detailPhotoIds, record::WhenSet | record::MayEnd),
      record::field("targetCount", &C::targetCount), record::field("budget", &C::budget),
      record::field("consentId", &C::consentId), record::field("sourceBoard", &C::sourceBoard),
      record::field("continuation", &C::continuation, record::MayEnd));
}
constexpr auto declaration(const StartCanvasTask*) {
  using C = StartCanvasTask;
  return record::declare<C>("StartCanvasTask", record::UnknownKeys::Refuse, record::field("goal", &C::goal),
                            record::field("selectedPhotoIds", &C::selectedPhotoIds),
                            record::field("targetCount", &C::targetCount), record::field("budget", &C::budget),
                            record::field("consentId", &C::consentId), record::field("sourceBoard", &C::sourceBoard));
}
constexpr auto declaration(const StartTask*) {
  using C = StartTask;
  return record::declare<C>("StartTask", record::UnknownKeys::Refuse, record::field("goal", &C::goal),
                            record::field("selectedPhotoIds", &C::selectedPhotoIds),
                            record::field("targetCount", &C::targetCount), record::field("budget", &C::budget),
                            record::field("consentId", &C::consentId));
}
constexpr auto declaration(const PauseTask*) {
  return record::declare<PauseTask>("PauseTask", record::UnknownKeys::Refuse,
                                    record::field("taskId", &PauseTask::taskId));
}
constexpr auto declaration(const CancelTask*) {
  return record::declare<CancelTask>("CancelTask", record::UnknownKeys::Refuse,
                                     record::field("taskId", &CancelTask::taskId));
}
constexpr auto declaration(const ResumeTask*) {
  return record::declare<ResumeTask>("ResumeTask", record::UnknownKeys::Refuse,
                                     record::field("taskId", &ResumeTask::taskId),
                                     record::field("budget", &ResumeTask::budget));
}
constexpr auto declaration(const SubmitFeedback*) {
  return record::declare<SubmitFeedback>("SubmitFeedback", record::UnknownKeys::Refuse,
                                         record::field("taskId", &SubmitFeedback::taskId),
                                         record::field("answer", &SubmitFeedback::answer));
}
constexpr auto declaration(const CloseTask*) {
  return record::declare<CloseTask>("CloseTask", record::UnknownKeys::Refuse,
                                    record::field("taskId", &CloseTask::taskId));
}

constexpr auto declaration(const AgentRequest*) {
  return record::declare<AgentRequest>("AgentRequest", record::UnknownKeys::Refuse,
                                       record::field("requestId", &AgentRequest::requestId),
                                       record::field("projectId", &AgentRequest::projectId),
                                       record::field("command", &AgentRequest::command));
}

// A task stored before memory revisions were kept has none: it reads as 0.
constexpr auto declaration(const Task*) {
  return record::declare<Task>(
      "Task", record::UnknownKeys::Skip, record::field("id", &Task::id), record::field("projectId", &Task::projectId),
      record::field("goal", &Task::goal), record::field("baseRevision", &Task::baseRevision),
      record::field("memoryRevision", &Task::memoryRevision, record::Defaulted),
      record::field("allowedPhotoIds", &Task::allowedPhotoIds),
      record::field("selectedPhotoIds", &Task::selectedPhotoIds), record::field("targetCount", &Task::targetCount),
      record::field("state", &Task::state), record::field("reason", &Task::reason),
      record::field("budget", &Task::budget), record::field("usage", &Task::usage),
      record::field("elapsedMs", &Task::elapsedMs), record::field("question", &Task::question),
      record::field("answer", &Task::answer), record::field("finalDraftIds", &Task::finalDraftIds),
      record::field("pending", &Task::pending), record::field("providerId", &Task::providerId),
      record::field("consentId", &Task::consentId), record::field("createdAt", &Task::createdAt),
      record::field("updatedAt", &Task::updatedAt));
}

constexpr auto declaration(const DraftItem*) {
  return record::declare<DraftItem>("DraftItem", record::UnknownKeys::Refuse,
                                    record::field("photo_id", &DraftItem::photo_id),
                                    record::field("proposed_action", &DraftItem::proposed_action),
                                    record::field("position", &DraftItem::position),
                                    record::field("rationale", &DraftItem::rationale));
}

constexpr auto declaration(const ProtocolMessage*) {
  return record::declare<ProtocolMessage>("ProtocolMessage", record::UnknownKeys::Skip,
                                          record::field("kind", &ProtocolMessage::kind),
                                          record::field("body", &ProtocolMessage::body));
}

// The views below are only written.
constexpr auto declaration(const Step*) {
  return record::declare<Step>("Step", record::UnknownKeys::Refuse, record::field("id", &Step::id),
                               record::field("kind", &Step::kind), record::field("summary", &Step::summary),
                               record::field("createdAt", &Step::createdAt));
}

constexpr auto declaration(const Draft*) {
  return record::declare<Draft>(
      "Draft", record::UnknownKeys::Refuse, record::field("id", &Draft::id),
      record::field("projectId", &Draft::projectId), record::field("taskId", &Draft::taskId),
      record::field("title", &Draft::title), record::field("baseRevision", &Draft::baseRevision),
      record::field("revision", &Draft::revision), record::field("state", &Draft::state),
      record::field("stale", &Draft::stale), record::field("summary", &Draft::summary),
      record::field("items", &Draft::items), record::field("createdAt", &Draft::createdAt));
}

constexpr auto declaration(const VisionRecoveryView*) {
  return record::declare<VisionRecoveryView>("VisionRecoveryView", record::UnknownKeys::Refuse,
                                             record::field("state", &VisionRecoveryView::state),
                                             record::field("images", &VisionRecoveryView::images));
}

// A conversation context carries its history of messages: stored ones skip unknown members.
constexpr auto declaration(const ConversationMessage*) {
  return record::declare<ConversationMessage>("ConversationMessage", record::UnknownKeys::Skip,
                                              record::field("id", &ConversationMessage::id),
                                              record::field("role", &ConversationMessage::role),
                                              record::field("content", &ConversationMessage::content),
                                              record::field("createdAt", &ConversationMessage::createdAt));
}

// `draftEvidence` is already the canonical text of its array.
constexpr auto declaration(const TaskView*) {
  using V = TaskView;
  return record::declare<V>(
      "TaskView", record::UnknownKeys::Refuse, record::field("memoryTrace", &V::memoryTrace),
      record::field("photoJudgments", &V::photoJudgments), record::field("queueCancellation", &V::queueCancellation),
      record::field("visionRecovery", &V::visionRecovery),
      record::field("creativeReferences", &V::creativeReferences),
      record::field("knowledgeSearches", &V::knowledgeSearches), record::field("draftLineage", &V::draftLineage),
      record::field("preferenceProposals", &V::preferenceProposals), record::field("continuation", &V::continuation),
      record::field("inspectedPhotos", &V::inspectedPhotos), record::field("conversation", &V::conversation),
      record::field("messages", &V::messages), record::field("budgetIssue", &V::budgetIssue),
      record::field("draftEvidence", &V::draftEvidence, record::Raw), record::field("canvasTask", &V::canvasTask),
      record::field("canvasSource", &V::canvasSource), record::field("boardDrafts", &V::boardDrafts),
      record::field("id", &V::id), record::field("goal", &V::goal), record::field("baseRevision", &V::baseRevision),
      record::field("state", &V::state), record::field("reason", &V::reason), record::field("budget", &V::budget),
      record::field("usage", &V::usage), record::field("elapsedMs", &V::elapsedMs),
      record::field("question", &V::question), record::field("finalDraftIds", &V::finalDraftIds),
      record::field("providerId", &V::providerId), record::field("steps", &V::steps),
      record::field("createdAt", &V::createdAt));
}

constexpr auto declaration(const ChatJobView*) {
  return record::declare<ChatJobView>("ChatJobView", record::UnknownKeys::Refuse,
                                      record::field("state", &ChatJobView::state),
                                      record::field("text", &ChatJobView::text));
}

}  // namespace halvesta::agent
