-- Rows found by a key that grows with the project, each through an index that starts from what
-- the reader is given. An import looks for an earlier import of the same original by its path;
-- a task's messages, checkpoints, drafts and draft boards are read by the task; a preference
-- proposal's evidence by its key alone; a project's comparisons and publications by the project;
-- a page's texts by the page; the editors' renditions by their source. A project's commands are read newest first a page at a time, and
-- its draft decisions by their command types. The memory journal is searched by the task a
-- command names, in the guarded form its readers use, so a command text that is not JSON indexes
-- as NULL instead of failing the write.
CREATE INDEX idx_photos_project_original ON photos(project_id, original_path);
CREATE INDEX task_messages_task ON task_messages(task_id, kind, id);
CREATE INDEX agent_checkpoints_task ON agent_checkpoints(task_id, id);
CREATE INDEX drafts_task ON drafts(task_id);
CREATE INDEX board_draft_tasks_task ON board_draft_tasks(task_id);
CREATE INDEX evidence_dedup_key ON preference_evidence(dedup_key);
CREATE INDEX comparison_events_project ON comparison_events(project_id, created_at);
CREATE INDEX publications_project ON publications(project_id, created_at);
CREATE INDEX publication_texts_page ON publication_texts(page_id);
CREATE INDEX idx_renditions_source ON renditions(source_type);
CREATE INDEX idx_commands_project_row ON command_events(project_id);
CREATE INDEX idx_commands_project_type ON command_events(project_id, command_type);
CREATE INDEX memory_commands_task ON memory_commands(
  (CASE WHEN json_valid(command_json) THEN json_extract(command_json, '$.taskId') END)
);
