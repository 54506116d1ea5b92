-- The audit texts of formal commands kept once per project stream: whole, or as the bytes that
-- differ from an earlier text of the same stream (store/stored_text). The columns that held the
-- texts (command_events.before_json, after_json, result_json; decision_events.previous_json,
-- next_json) hold either a text as before or a token naming a row here; the step that runs with
-- this script turns the rows already written into that form.
CREATE TABLE stored_texts (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  stream TEXT NOT NULL CHECK (stream IN ('state', 'receipt')),
  position INTEGER NOT NULL CHECK (position >= 0),
  base_id INTEGER REFERENCES stored_texts(id),
  size INTEGER NOT NULL CHECK (size >= 0),
  body BLOB NOT NULL,
  UNIQUE (project_id, stream, position)
);

CREATE TRIGGER stored_texts_no_update BEFORE UPDATE ON stored_texts
BEGIN
  SELECT RAISE(ABORT, 'stored_texts are append-only');
END;

CREATE TRIGGER stored_texts_no_delete BEFORE DELETE ON stored_texts
BEGIN
  SELECT RAISE(ABORT, 'stored_texts are append-only');
END;
