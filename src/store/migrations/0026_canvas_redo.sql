-- The redo mark of undo-log entries.
ALTER TABLE canvas_op_log ADD COLUMN redone INTEGER NOT NULL DEFAULT 0;
