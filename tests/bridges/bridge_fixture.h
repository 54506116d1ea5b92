/*
 * Extends the agent store fixture with photos of known content hashes, a real preview file and
 * writers for receipts and frozen reviews. The constructor prepares the photos and takes the
 * upload digest from the preview file, so a test can quote a digest that matches or one that does
 * not. A result from vision_result is wrapped by receipt_json and stored through add_receipt.
 * freeze writes three rows that repeat each other's ids and hashes, and its last two parameters
 * let a test make the lineage row disagree with the continuation.
 */
#pragma once
// The agent store fixture with the rows the review bridges read, written as their writers write
// them: vision receipts, observation rows of the cache, a preview file of photo p1, and the frozen
// selection review of a revision task (review message, continuation and lineage step).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/fixture_rows.h"
#include "base/json.h"
#include "store/json_text.h"
#include "support/plain_images.h"
#include "vision/observations/upload_compress.h"

namespace halvesta::testing {

// Repeats one character to the length of a SHA-256 in hex. The character is not checked, so pass a
// hex digit where a reader may care.
inline std::string hex64(char c) { return std::string(64, c); }

// The updates in the constructor rely on the base fixture having rows p1, p2 and p3; an UPDATE
// that matches no row changes nothing and reports no error.
class BridgeStoreTest : public AgentStoreTest {
 protected:
  BridgeStoreTest() {
    db_.exec("UPDATE photos SET content_sha256='" + hex64('a') + "' WHERE id='p1'");
    db_.exec("UPDATE photos SET content_sha256='" + hex64('b') + "' WHERE id='p2'");
    db_.exec("UPDATE photos SET content_sha256='" + hex64('c') + "' WHERE id='p3'");
    preview_ = db_.root() / "p1-preview.jpg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // compress_profile reads it below.
    std::ofstream(preview_, std::ios::binary) << flat_jpeg(64, 48);
    db_.exec("UPDATE photos SET preview_path='" + preview_.string() + "' WHERE id='p1'");
    // The digest that compress_profile reports, which is separate from the content hash set for p1
    // above.
    upload_digest_ = agent::compress_profile(preview_, false).sha256;
  }

  // A vision receipt's result: one observation and provenance entry per photo.
  static json::Value vision_result(const std::vector<std::pair<std::string, std::string>>& photo_hashes,
                                   const std::string& fact, const std::optional<std::string>& preview_sha = {},
                                   const std::string& mode = "vision_observed") {
    // Made as arrays from the start, so an empty photo list still gives `[]` for both.
    json::Value observations = json::Value::array();
    json::Value provenance = json::Value::array();
    for (const auto& [photo, hash] : photo_hashes) {
      observations.push_back({{"photo_id", photo},
                              {"visible_facts", {fact + " " + photo}},
                              {"interpretation", "读法"},
                              {"uncertainty", "不确定"}});
      json::Value p = {{"photo_id", photo},
                       {"photo_hash", hash},
                       {"model_id", "m"},
                       {"prompt_version", "m3-vision-5-upload512-q75@" + hex64('e')}};
      // Without a preview hash the key is still written, with null. A given hash is repeated for
      // every photo of the result.
      p["preview_sha256"] = preview_sha ? json::Value(*preview_sha) : json::Value(nullptr);
      provenance.push_back(p);
    }
    return {{"mode", mode}, {"observations", observations}, {"provenance", provenance}};
  }

  // `ok` decides which half is filled: a success has a result and a null error, a failure has a
  // fixed error and a null result. With ok=false the passed result is therefore dropped.
  static std::string receipt_json(const std::string& call_id, const json::Value& result, bool ok = true) {
    json::Ordered r = json::ordered_object(7);
    r["callId"] = call_id;
    r["ok"] = ok;
    r["result"] = ok ? json::Ordered(result) : json::Ordered(nullptr);
    r["error"] = ok ? json::Ordered(nullptr)
                    : json::Ordered({{"code", "X"}, {"retryable", false}, {"message", "m"}});
    r["observationRefs"] = json::Ordered::array();
    r["durationMs"] = 1;
    r["billingEstimate"] = 0;
    return json::write(r);
  }

  void add_receipt(const std::string& task, const std::string& call_id, const std::string& tool,
                   const json::Value& result, bool ok = true) {
    // The call id goes into both the row and its JSON text, so the two agree.
    insert_receipt(db_, task, call_id, tool, receipt_json(call_id, result, ok));
  }

  // The frozen selection review of `child_task` (delegated from `parent_task`'s draft
  // `parent_draft`), stored as the creative context stores it: the body's JSON text with keys in
  // ascending order, its fingerprint in the continuation, the child draft's lineage step.
  void freeze(const std::string& child_task, const std::string& child_draft, const std::string& parent_task,
              const std::string& parent_draft, const json::Value& body, const std::string& lineage_kind = "selection",
              const std::string& lineage_snapshot = hex64('5')) {
    // Shared by the continuation and the lineage step. Its kind stays "selection" and its revision
    // 1 even when lineage_kind is something else.
    const json::Value reference = {{"id", parent_draft}, {"kind", "selection"}, {"revision", 1}};
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'selection_review_context',?,'t')")
        .bind(1, child_task)
        .bind(2, json::canonical(body))
        .run();
    // The fingerprint is computed from the same body that was stored above, so the two match. The
    // snapshot hash equals the default of lineage_snapshot; passing another value makes the two
    // rows disagree.
    const json::Value continuation = {{"reference", reference},
                                      {"parentTaskId", parent_task},
                                      {"snapshotSha256", hex64('5')},
                                      {"selectionContextSha256", store::fingerprint(body)},
                                      {"selectionContextPreview", json::Value::object()}};
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'creative_continuation',?,'t')")
        .bind(1, child_task)
        .bind(2, json::canonical(continuation))
        .run();
    // Only the kind and the parent snapshot hash can be varied here; the parent reference and task
    // are those of the continuation.
    const json::Value lineage = {{"childId", child_draft},
                                 {"kind", lineage_kind},
                                 {"parent", reference},
                                 {"parentTaskId", parent_task},
                                 {"parentSnapshotSha256", lineage_snapshot}};
    db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,'draft_lineage',?,'s','t')")
        .bind(1, child_task)
        .bind(2, json::canonical(lineage))
        .run();
  }

  std::filesystem::path preview_;
  // Passed as preview_sha, it makes a receipt name the upload form of p1's current preview.
  std::string upload_digest_;
};

}  // namespace halvesta::testing
