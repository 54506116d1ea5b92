-- The private undo log of boards: each undoable operation with its precomputed inverse.
CREATE TABLE IF NOT EXISTS canvas_op_log (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
  op_type TEXT NOT NULL CHECK (op_type IN ('move', 'add_node', 'delete_node')),
  op_data TEXT NOT NULL,
  undo_data TEXT NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_canvas_op_log_board ON canvas_op_log(board_id, undone, created_at DESC);
