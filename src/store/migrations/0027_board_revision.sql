-- Optimistic concurrency for boards: node inserts and geometry, lock or visibility updates raise
-- the board's revision.
ALTER TABLE boards ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;

CREATE TRIGGER IF NOT EXISTS board_revision_bump AFTER INSERT ON canvas_nodes
BEGIN
  UPDATE boards SET revision = revision + 1, updated_at = datetime('now') WHERE id = NEW.board_id;
END;

CREATE TRIGGER IF NOT EXISTS board_revision_bump_update AFTER UPDATE OF x, y, width, height, visible, locked ON canvas_nodes
BEGIN
  UPDATE boards SET revision = revision + 1, updated_at = datetime('now') WHERE id = NEW.board_id;
END;
