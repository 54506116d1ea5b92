#pragma once
// Review threads of a project: a thread pinned to an anchor (a photo, the project or one revision
// of a publication) holding its comments in order. Every `_tx` operation works on `db`, whose
// transaction the caller holds open, and never commits or rolls back.
#include <cstdint>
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

}  // namespace halvesta::agent
