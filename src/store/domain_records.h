#pragma once
// The declarations of the project records (base/record): each record's fields once, in declared
// order. Their text forms, readers and row mappings (store/domain.cpp) follow from them, and so do
// the forms of the records that hold them. The six project-view records are read from their object
// form alone, unknown members skipped.
#include "base/record.h"
#include "store/domain.h"

namespace halvesta::store {

namespace records {
using record::field;
constexpr auto kSkip = record::UnknownKeys::Skip;
}  // namespace records

constexpr auto declaration(const PhotoDecisionState*) {
  using namespace records;
  using R = PhotoDecisionState;
  return record::declare<R>("PhotoDecisionState", kSkip, field("photoId", &R::photoId).in_column("photo_id"),
                            field("status", &R::status), field("rating", &R::rating), field("note", &R::note),
                            field("bookMark", &R::bookMark).in_column("book_mark"))
      .objects_only();
}

constexpr auto declaration(const Photo*) {
  using namespace records;
  using R = Photo;
  return record::declare<R>("Photo", kSkip, field("id", &R::id), field("index", &R::index), field("name", &R::name),
                            field("originalPath", &R::originalPath), field("thumbnailPath", &R::thumbnailPath),
                            field("previewPath", &R::previewPath), field("contentSha256", &R::contentSha256),
                            field("width", &R::width), field("height", &R::height), field("fileSize", &R::fileSize),
                            field("status", &R::status), field("note", &R::note), field("rating", &R::rating),
                            field("bookMark", &R::bookMark), field("isMissing", &R::isMissing))
      .objects_only();
}

constexpr auto declaration(const DecisionEvent*) {
  using namespace records;
  using R = DecisionEvent;
  return record::declare<R>("DecisionEvent", kSkip, field("id", &R::id),
                            field("photoId", &R::photoId).in_column("photo_id"), field("actor", &R::actor),
                            field("kind", &R::kind).in_column("event_type"),
                            field("previousJson", &R::previousJson).in_column("previous_json"),
                            field("nextJson", &R::nextJson).in_column("next_json"), field("reason", &R::reason),
                            field("contextJson", &R::contextJson).in_column("context_json"),
                            field("at", &R::at).in_column("created_at"))
      .objects_only();
}

constexpr auto declaration(const HistoryState*) {
  using namespace records;
  using R = HistoryState;
  return record::declare<R>("HistoryState", kSkip, field("undoGroupId", &R::undoGroupId),
                            field("redoGroupId", &R::redoGroupId), field("undoCount", &R::undoCount),
                            field("redoCount", &R::redoCount))
      .objects_only();
}

constexpr auto declaration(const SequenceVersion*) {
  using namespace records;
  using R = SequenceVersion;
  return record::declare<R>("SequenceVersion", kSkip, field("id", &R::id), field("label", &R::label),
                            field("basedOnRevision", &R::basedOnRevision), field("createdAt", &R::createdAt),
                            field("photoIds", &R::photoIds), field("photos", &R::photos))
      .objects_only();
}

// A project stored before tags were kept has none.
constexpr auto declaration(const Project*) {
  using namespace records;
  using R = Project;
  return record::declare<R>("Project", kSkip, field("id", &R::id), field("archived", &R::archived),
                            field("title", &R::title), field("brief", &R::brief), field("revision", &R::revision),
                            field("updatedAt", &R::updatedAt), field("tags", &R::tags, record::Defaulted),
                            field("photos", &R::photos), field("sequence", &R::sequence),
                            field("events", &R::events), field("history", &R::history),
                            field("versions", &R::versions))
      .objects_only();
}

constexpr auto declaration(const PhotoChange*) {
  using namespace records;
  using R = PhotoChange;
  return record::declare<R>("PhotoChange", kSkip, field("photoId", &R::photoId), field("path", &R::path),
                            field("filename", &R::filename), field("previousSha256", &R::previousSha256),
                            field("incomingSha256", &R::incomingSha256), field("previousWidth", &R::previousWidth),
                            field("previousHeight", &R::previousHeight), field("previousSize", &R::previousSize),
                            field("incomingWidth", &R::incomingWidth), field("incomingHeight", &R::incomingHeight),
                            field("incomingSize", &R::incomingSize));
}

constexpr auto declaration(const ImportFailure*) {
  using namespace records;
  using R = ImportFailure;
  return record::declare<R>("ImportFailure", kSkip, field("path", &R::path), field("code", &R::code),
                            field("message", &R::message));
}

constexpr auto declaration(const ImportJob*) {
  using namespace records;
  using R = ImportJob;
  return record::declare<R>("ImportJob", kSkip, field("jobId", &R::jobId), field("projectId", &R::projectId),
                            field("status", &R::status), field("completed", &R::completed), field("total", &R::total),
                            field("imported", &R::imported), field("skipped", &R::skipped),
                            field("changes", &R::changes), field("failures", &R::failures));
}

}  // namespace halvesta::store
