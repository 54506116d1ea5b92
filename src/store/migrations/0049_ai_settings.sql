-- The photographer's AI settings kept by this machine: whether tasks run quality first, which
-- raises the cost ceiling of a model round from 50 to 100 minor USD units. Off unless a row says so.
CREATE TABLE IF NOT EXISTS ai_settings (
  user_id TEXT PRIMARY KEY DEFAULT 'local',
  quality_first INTEGER NOT NULL DEFAULT 0 CHECK (quality_first IN (0, 1)),
  updated_at TEXT NOT NULL
);
