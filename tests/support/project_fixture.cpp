/*
 * Writes rows straight into a store's tables through a lease the caller holds. The small helpers
 * prepare an INSERT, bind their values by position and run it; insert_photo and
 * insert_history_entry can each write a companion row as well. seed_used_project combines these
 * helpers with a long SQL script to fill many tables for one project. No function here opens a
 * transaction, so a caller that needs several rows to land together has to open one. Several
 * INSERTs name no columns and so depend on the order in which the table declares them.
 */
#include "support/project_fixture.h"

namespace halvesta::testing {

// Takes the file name from the store's own constant, so a test and the store code cannot drift
// apart on where the database lies.
std::filesystem::path database_in(const std::filesystem::path& data_root) {
  return data_root / store::kDatabaseFileName;
}

void insert_project(store::Lease& db, const ProjectRow& r) {
  store::Statement st = db.prepare(
      "INSERT INTO projects(id,title,brief,revision,created_at,updated_at,deleted_at,tags_json) "
      "VALUES(?,?,?,?,?,?,?,?)");
  st.bind(1, r.id).bind(2, r.title).bind(3, r.brief).bind(4, r.revision).bind(5, r.updated_at);
  // `updated_at` is bound twice, at 5 and 6, because ProjectRow has no creation time of its own: a
  // project inserted here looks as if it was last changed at the moment it was created.
  st.bind(6, r.updated_at).bind(7, r.deleted_at).bind(8, r.tags_json);
  st.run();
}

// Writes the photo and, unless `with_decision` is false, its row in photo_decisions. The photo
// goes first because the decision names it by id. Both timestamps are fixed literals in the SQL,
// so tests get the same values on each run and cannot set them through PhotoRow.
void insert_photo(store::Lease& db, const PhotoRow& r) {
  store::Statement st = db.prepare(
      "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
      "thumbnail_path,preview_path,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,'2024-05-01T09:00:00+00:00')");
  st.bind(1, r.id).bind(2, r.project_id).bind(3, r.import_index).bind(4, r.original_path).bind(5, r.filename);
  st.bind(6, r.file_size).bind(7, r.content_sha256).bind(8, r.width).bind(9, r.height);
  st.bind(10, r.thumbnail_path).bind(11, r.preview_path);
  st.run();
  // Stopping here leaves a photo with no decision row at all, which is a different state from a
  // row whose status is "undecided".
  if (!r.with_decision) return;
  store::Statement d = db.prepare(
      "INSERT INTO photo_decisions(project_id,photo_id,status,user_note,updated_at,rating,book_mark) "
      "VALUES(?,?,?,?,'2024-05-01T09:00:00+00:00',?,?)");
  d.bind(1, r.project_id).bind(2, r.id).bind(3, r.status).bind(4, r.note).bind(5, r.rating).bind(6, r.book_mark);
  d.run();
}

void insert_decision_event(store::Lease& db, const EventRow& r) {
  // Ten placeholders stand for the ten columns in declared order. If decision_events gains a
  // column, SQLite rejects this statement until a value for it is added here and bound below.
  store::Statement st = db.prepare("INSERT INTO decision_events VALUES(?,?,?,?,?,?,?,?,?,?)");
  st.bind(1, r.id).bind(2, r.project_id).bind(3, r.photo_id).bind(4, r.actor).bind(5, r.event_type);
  st.bind(6, r.previous_json).bind(7, r.next_json).bind(8, r.reason).bind(9, r.context_json).bind(10, r.created_at);
  st.run();
}

void insert_command_event(store::Lease& db, const std::string& id, const std::string& project_id) {
  // The numbered placeholders let two bound values fill several columns: ?1 serves as the row id
  // and also builds the command id and idempotency key. With id "p-ev1" they become "cmd-p-ev1"
  // and "key-p-ev1", so distinct ids give distinct keys. The revisions are always 1 and 2,
  // whatever revision the project row holds.
  store::Statement st = db.prepare(
      "INSERT INTO command_events(id,project_id,command_id,idempotency_key,request_fingerprint,actor_type,source,"
      "command_type,command_json,before_json,after_json,result_json,project_revision_before,project_revision_after,"
      "created_at) VALUES(?1,?2,'cmd-'||?1,'key-'||?1,'f','human','gui_direct','SetPhotoNote','{}','{}','{}','{}',1,2,"
      "'2024-05-01T10:00:00+00:00')");
  st.bind(1, id).bind(2, project_id);
  st.run();
}

void insert_history_entry(store::Lease& db, const std::string& project_id, std::int64_t position,
                          const std::string& group_id, bool active) {
  // `group_id` doubles as the id of the audit row, which is written first so that the history
  // entry refers to a row that is already there. A caller therefore must not insert a command
  // event with the same id beforehand.
  insert_command_event(db, group_id, project_id);
  store::Statement st = db.prepare("INSERT INTO command_history VALUES(?,?,?,?)");
  st.bind(1, project_id).bind(2, position).bind(3, group_id).bind(4, active ? 1 : 0);
  st.run();
}

// Can be called again for the same project: the conflict clause turns the second insert into an
// update, so the cursor moves and the project keeps a single head row. The value is stored as
// given and is not compared with the positions present in command_history.
void set_history_cursor(store::Lease& db, const std::string& project_id, std::int64_t cursor) {
  store::Statement st =
      db.prepare("INSERT INTO history_heads VALUES(?,?) ON CONFLICT(project_id) DO UPDATE SET cursor=excluded.cursor");
  st.bind(1, project_id).bind(2, cursor);
  st.run();
}

void insert_version(store::Lease& db, const std::string& id, const std::string& project_id, const std::string& label,
                    std::int64_t based_on_revision, const std::string& snapshot_json, const std::string& created_at) {
  // The six values follow the declared column order of sequence_versions. `snapshot_json` is
  // stored as passed, without being parsed, so a test that later reads the version has to supply a
  // snapshot of the shape the reader expects.
  store::Statement st = db.prepare("INSERT INTO sequence_versions VALUES(?,?,?,?,?,?)");
  st.bind(1, id).bind(2, project_id).bind(3, label).bind(4, based_on_revision).bind(5, snapshot_json);
  st.bind(6, created_at);
  st.run();
}

// The projects row itself is not written here; the rows below only name it by `p`, so the caller
// inserts the project separately, before this call if the database enforces foreign keys. Ids are
// fixed suffixes on `p`, which makes this a once-per-project call: a second one would produce the
// same ids again.
void seed_used_project(store::Lease& db, const std::string& p) {
  for (int i = 1; i <= 3; ++i) {
    PhotoRow photo;
    photo.id = p + "-photo" + std::to_string(i);
    photo.project_id = p;
    photo.import_index = i;
    // 63 letters and one digit keep the digest at 64 characters while making it differ between the
    // three photos, which would otherwise share PhotoRow's default. This holds only while `i` has
    // one digit. Two seeded projects get the same three digests.
    photo.content_sha256 = std::string(63, 'a') + std::to_string(i);
    // Gives one photo of each status: photo 1 is kept, photo 2 rejected and photo 3 undecided.
    photo.status = i == 1 ? "keep" : i == 2 ? "reject" : "undecided";
    insert_photo(db, photo);
  }
  insert_history_entry(db, p, 1, p + "-ev1");
  // Entry 2 is inactive and lies past the cursor, which is set to 1 below, so the history has one
  // applied step and one undone step that could be redone.
  insert_history_entry(db, p, 2, p + "-ev2", false);
  set_history_cursor(db, p, 1);
  EventRow event;
  event.id = p + "-de1";
  event.project_id = p;
  event.photo_id = p + "-photo1";
  insert_decision_event(db, event);
  event.id = p + "-de2";
  // The same EventRow is reused, so fields not reassigned carry over from the first event.
  // Clearing the photo id makes this second event concern the project as a whole.
  event.photo_id.reset();
  event.actor = "system";
  event.event_type = "import";
  insert_decision_event(db, event);
  insert_version(db, p + "-sv1", p, "First", 2,
                 R"({"title":"T","brief":"","archivedAt":null,"photos":[],"sequence":[],"comparisons":[]})",
                 "2024-05-01T10:00:00+00:00");
  // "$P" stands for the project id. The script names photos 1 and 2 and the "-ev1" command event,
  // so it runs after the helpers above. Rows that others refer to mostly come first: assets before
  // variants, variants before renditions, boards before nodes. The task and its consent point at
  // each other, so the task is inserted without a consent, the consent then names the task, and an
  // UPDATE closes the circle. Consents and preference evidence get their ids from the database,
  // hence the subselects by project, which rely on a single such row per project.
  std::string sql = R"SQL(
    INSERT INTO sequence_items VALUES ('$P', '$P-photo1', 0, 't');
    INSERT INTO command_receipt_aliases VALUES ('command_id', '$P-alias', '$P-ev1');
    INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, preferred_photo_id, created_at)
    VALUES ('$P-ce1', '$P', '$P-photo1', '$P-photo2', '$P-photo1', 't');
    INSERT INTO comparison_state VALUES ('$P-ce1', 1);

    INSERT INTO source_assets (id, project_id, content_sha256, original_locator, file_size, width, height, created_at)
    VALUES ('$P-asset1', '$P', 'sha1-$P', '/o/1.jpg', 1, 10, 10, 't'),
           ('$P-asset2', '$P', 'sha2-$P', '/o/2.jpg', 1, 10, 10, 't');
    INSERT INTO asset_aliases VALUES ('$P-photo1', '$P-asset1'), ('$P-photo2', '$P-asset2');
    INSERT INTO edit_variants (id, asset_id, name, created_at) VALUES ('$P-var1', '$P-asset1', 'original', 't');
    INSERT INTO asset_representations (id, asset_id, kind, width, height, file_path, file_size, created_at)
    VALUES ('$P-rep1', '$P-asset1', 'thumbnail', 320, 240, '/c/t.jpg', 1, 't');
    INSERT INTO renditions (id, variant_id, sha256, width, height, source_type, file_path, file_size, created_at)
    VALUES ('$P-ren1', '$P-var1', 'rsha', 10, 10, 'self_render', '/c/r.jpg', 1, 't');
    INSERT INTO external_edit_links (id, asset_id, provider, external_photo_id, created_at, updated_at)
    VALUES ('$P-ext1', '$P-asset1', 'capture_one', 'x1', 't', 't');
    INSERT INTO photo_observations (photo_id, photo_hash, model_id, prompt_version, kind, observation_json, created_at)
    VALUES ('$P-photo1', 'h', 'm', 'v1', 'inspect_photos', '{}', 't');

    INSERT INTO agent_tasks (id, project_id, goal, base_revision, allowed_ids_json, selected_ids_json, target_count,
                             state, reason, budget_json, usage_json, created_at, updated_at)
    VALUES ('$P-task1', '$P', 'pick', 1, '[]', '[]', 8, 'completed', '', '{}', '{}', 't', 't');
    INSERT INTO privacy_consents (project_id, task_id, mode, provider, quota, granted_at)
    VALUES ('$P', '$P-task1', 'task', 'openai', 5, 't');
    UPDATE agent_tasks SET consent_id = (SELECT id FROM privacy_consents WHERE project_id = '$P') WHERE id = '$P-task1';
    INSERT INTO consent_receipts VALUES ('$P-req1', (SELECT id FROM privacy_consents WHERE project_id = '$P'));
    INSERT INTO agent_steps (task_id, kind, body_json, summary, created_at) VALUES ('$P-task1', 'plan', '{}', 's', 't');
    INSERT INTO tool_calls VALUES ('$P-task1', '$P-call1', 'inspect', 'f', '{}');
    INSERT INTO agent_checkpoints (task_id, state, context_json, completed_calls_json, budget_json, created_at)
    VALUES ('$P-task1', 'running', '{}', '[]', '{}', 't');
    INSERT INTO task_messages (task_id, kind, body, created_at) VALUES ('$P-task1', 'note', 'hello', 't');
    INSERT INTO model_usage VALUES ('$P-task1', '$P-req1', 10, 10, 0, 0);
    INSERT INTO agent_request_receipts VALUES ('$P-areq1', '$P', 'f', '{}');
    INSERT INTO agent_task_grants (task_id, project_id, grant_json, created_at) VALUES ('$P-task1', '$P', '{}', 't');
    INSERT INTO drafts (id, project_id, task_id, title, base_revision, state, summary, created_at, updated_at)
    VALUES ('$P-draft1', '$P', '$P-task1', 'Draft', 1, 'pending', '', 't', 't');
    INSERT INTO draft_items VALUES ('$P-draft1', '$P-photo1', 'keep', 0, 'why');

    INSERT INTO boards (id, project_id, title, created_at, updated_at, owning_task_id)
    VALUES ('$P-board1', '$P', 'Main', 't', 't', NULL), ('$P-board2', '$P', 'Agent draft', 't', 't', '$P-task1');
    INSERT INTO canvas_nodes (id, board_id, node_type, asset_id, created_at, updated_at)
    VALUES ('$P-node1', '$P-board1', 'photo', '$P-asset1', 't', 't'),
           ('$P-node2', '$P-board2', 'photo', '$P-asset1', 't', 't'),
           ('$P-node3', '$P-board1', 'text', NULL, 't', 't');
    INSERT INTO board_annotations (id, board_id, anchor_type, node_id, body, created_at)
    VALUES ('$P-ann1', '$P-board1', 'node', '$P-node3', 'crop tighter', 't');
    INSERT INTO canvas_op_log (id, project_id, board_id, op_type, op_data, undo_data, created_at)
    VALUES ('$P-op1', '$P', '$P-board1', 'move', '{}', '{}', 't');
    INSERT INTO board_draft_tasks VALUES ('$P-board2', '$P-task1', 't');
    INSERT INTO board_draft_origins VALUES ('$P-board2', '$P-task1', '$P-board1', 1, 'sha', 't');
    INSERT INTO board_draft_node_origins VALUES ('$P-node2', '$P-board2', '$P-node1', '{}');
    INSERT INTO canvas_command_events VALUES ('$P-cc1', '$P-ck1', '$P', '$P-board1', 'human', 1, 2, '{}', '{}', 't');
    INSERT INTO canvas_operation_ids VALUES ('$P-cop1', '$P-cc1');

    INSERT INTO comment_threads (id, project_id, anchor_json, created_at, updated_at)
    VALUES ('$P-thread1', '$P', '{}', 't', 't');
    INSERT INTO comments (thread_id, body, author, created_at) VALUES ('$P-thread1', 'nice', 'me', 't');
    INSERT INTO proposals (id, project_id, author, title, base_revision, approval_nonce, created_at, updated_at)
    VALUES ('$P-prop1', '$P', 'me', 'Tighter edit', 1, 'n-$P', 't', 't');
    INSERT INTO proposal_operations (proposal_id, operation_id, photo_id, op, to_index)
    VALUES ('$P-prop1', 'o1', '$P-photo1', 'move', 0);
    INSERT INTO preference_evidence (project_id, photo_id, kind, detail_json, dedup_key, created_at)
    VALUES ('$P', '$P-photo1', 'keep', '{}', 'k-$P', 't');
    INSERT INTO memory_evidence_state VALUES ((SELECT id FROM preference_evidence WHERE project_id = '$P'), 0, 't');
    INSERT INTO preference_hypotheses (project_id, statement, created_at, updated_at)
    VALUES ('$P', 'likes warm light', 't', 't');
    INSERT INTO memory_commands VALUES ('$P-mem1', '$P', 'f', '{}', 0, '{}', 't');
    INSERT INTO memory_tombstones (project_id, kind, ref_key, created_at) VALUES ('$P', 'evidence', 'r', 't');
    INSERT INTO memory_search (project_id, terms) VALUES ('$P', 'warm light');
    INSERT INTO v2_media_grants (id, project_id, photo_id, token, expires_at_ms, created_at)
    VALUES ('$P-grant1', '$P', '$P-photo1', 'tok-$P', 1, 't');
    INSERT INTO v2_command_receipts VALUES ('$P-v2c1', '$P-v2k1', '$P', 'f', '{}', 't');
    INSERT INTO v2_promotions (id, project_id, initiated_by, state, from_revision, created_at, updated_at)
    VALUES ('$P-promo1', '$P', 'me', 'completed', 1, 't', 't');
    INSERT INTO transfer_jobs (id, project_id, direction, provider, created_at, updated_at)
    VALUES ('$P-xfer1', '$P', 'outgoing', 'capture_one', 't', 't');
    INSERT INTO tamsel_chat_messages (project_id, role, content, created_at) VALUES ('$P', 'user', 'hi', 't');

    INSERT INTO publications (id, project_id, created_at, updated_at) VALUES ('$P-pub1', '$P', 't', 't');
    INSERT INTO publication_pages (id, publication_id, page_number, created_at, updated_at)
    VALUES ('$P-page1', '$P-pub1', 1, 't', 't');
    INSERT INTO publication_frames (id, page_id, asset_id, rendition_id, created_at, updated_at)
    VALUES ('$P-frame1', '$P-page1', '$P-asset1', '$P-ren1', 't', 't');
    INSERT INTO publication_texts (id, page_id, created_at, updated_at) VALUES ('$P-text1', '$P-page1', 't', 't');
    INSERT INTO print_contracts (id, publication_id, created_at, updated_at) VALUES ('$P-print1', '$P-pub1', 't', 't');
    INSERT INTO publication_versions
    VALUES ('$P-pv1', '$P-pub1', '$P', 1, 'v1', 'saved', '{}', printf('%064d', 0), '$P-pc1', 't');
    INSERT INTO publication_command_events VALUES ('$P-pc1', '$P-pk1', '$P', '$P-pub1', 0, 1, '{}', '{}', 't');
    INSERT INTO publication_operation_ids VALUES ('$P-pop1', '$P-pc1');
  )SQL";
  // With p = "a", '$P-photo1' becomes 'a-photo1' and 'tok-$P' becomes 'tok-a'. Each search starts
  // again from the beginning, so `p` must not contain "$P" or the loop would not end. The id lands
  // inside quoted SQL literals, so it must not contain a single quote either.
  for (std::size_t at; (at = sql.find("$P")) != std::string::npos;) sql.replace(at, 2, p);
  db.exec(sql);
}

}  // namespace halvesta::testing
