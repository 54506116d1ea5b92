#pragma once
// Review threads of a project: a thread pinned to an anchor (a photo, the project or one revision
// of a publication) holding its comments in order. Every `_tx` operation works on `db`, whose
// transaction the caller holds open, and never commits or rolls back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent {

struct CommentEntry {
  std::int64_t id = 0;
  std::string body;
  std::string author;
  std::string createdAt;
};

struct CommentThread {
  std::string id;
  std::string project_id;
  json::Value anchor;  // the stored anchor text parsed; null when it does not parse
  std::string state;   // "open" or "resolved"
  std::string created_at;
  std::string updated_at;
  std::vector<CommentEntry> comments;  // oldest first
};

// The thread with its comments; a missing thread is a database failure.
CommentThread thread_view_tx(store::Lease& db, std::string_view thread_id);

// Adds a comment (trimmed body, trimmed author) to the oldest open thread of exactly this anchor
// of the project, opening one when there is none. The anchor is a photo of the project, the
// project, or a publication of the project at a revision 0..100000; the anchor is stored as its
// canonical JSON text, so threads match by exact anchor.
CommentThread add_tx(store::Lease& db, std::string_view project_id, std::string_view author,
                     const json::Value& anchor, std::string_view body);

// Sets a thread of the project "resolved" or "open" again, whatever its state was.
CommentThread resolve_tx(store::Lease& db, std::string_view project_id, std::string_view thread_id, bool resolved);

// Open threads of the project anchored to the publication, at any revision.
std::int64_t open_count_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id);

// The publication id of a publication anchor (the empty text when it names none as text);
// nothing for every other anchor.
std::optional<std::string> publication_of(const json::Value& anchor);

// The review page of one publication: {"open","publicationId","revision","threads"}; at most 60
// threads of every revision, open ones first, each group most recently changed first. "NOT_FOUND"
// "出版物不存在或不属于此项目" for a publication that is not the project's.
json::Ordered review_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id);

// The project's threads whose anchor text contains `filter` (LIKE rules), open ones first:
// {"threads": [{"anchor","comments","id","state","updated_at"}]}.
json::Value list_tx(store::Lease& db, std::string_view project_id, const std::optional<std::string>& filter,
                    std::int64_t limit);

// The `request` of "pub_review_write": {"action": "add", "data": {"body"}} or
// {"action": "resolve", "data": {"thread_id", "resolved"}}, no other key at either level.
struct PublicationReviewRequest {
  std::string action;  // "add" or "resolve"
  std::string body;
  std::string thread_id;
  bool resolved = false;
};
// Refuses any other form with "VALIDATION_ERROR" naming the fault.
PublicationReviewRequest read_review_request(const json::Value& request);

// "pub_review": `review_tx` in a transaction of its own.
json::Ordered publication_review(const store::Store& store, std::string_view project_id,
                               std::string_view publication_id);

// "pub_review_write": adds `author`'s comment to the publication's thread of its current revision,
// or resolves / reopens one of its threads, in one plain transaction, and answers the page after
// the change. A project that is being promoted or is shared takes no comment ("AUTHORITY_MISMATCH"),
// as on the v2 comment path; a thread of another anchor is "PERMISSION_DENIED"
// "这条讨论不属于当前出版物" and nothing changes.
json::Ordered publication_review_write(const store::Store& store, std::string_view author, std::string_view project_id,
                                     std::string_view publication_id, const PublicationReviewRequest& request);

}  // namespace halvesta::agent
