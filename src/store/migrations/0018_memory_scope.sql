-- The author-level switch for retrieving preference memory across projects; off unless a row says so.
CREATE TABLE IF NOT EXISTS memory_scope_settings (
  user_id TEXT PRIMARY KEY DEFAULT 'local',
  cross_project_enabled INTEGER NOT NULL DEFAULT 0 CHECK (cross_project_enabled IN (0, 1)),
  updated_at TEXT NOT NULL
);
