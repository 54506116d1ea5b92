-- Canvas boards, their nodes and pinned comments. A node refers to a source asset and never
-- copies image content.
CREATE TABLE IF NOT EXISTS boards (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  title TEXT NOT NULL DEFAULT '未命名画布',
  state TEXT NOT NULL DEFAULT 'draft' CHECK (state IN ('draft', 'official', 'frozen')),
  last_view_x REAL NOT NULL DEFAULT 0,
  last_view_y REAL NOT NULL DEFAULT 0,
  last_view_zoom REAL NOT NULL DEFAULT 1.0 CHECK (last_view_zoom > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(project_id, title)
);

CREATE TABLE IF NOT EXISTS canvas_nodes (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
  node_type TEXT NOT NULL CHECK (node_type IN ('photo', 'text', 'sticky', 'shape', 'arrow', 'ink', 'group', 'chapter')),
  x REAL NOT NULL DEFAULT 0,
  y REAL NOT NULL DEFAULT 0,
  width REAL NOT NULL DEFAULT 200,
  height REAL NOT NULL DEFAULT 200,
  rotation REAL NOT NULL DEFAULT 0 CHECK (rotation BETWEEN -360 AND 360),
  z_order INTEGER NOT NULL DEFAULT 0,
  asset_id TEXT REFERENCES source_assets(id),
  rendition_ref TEXT,
  content_json TEXT,
  style_json TEXT,
  children_json TEXT,
  locked INTEGER NOT NULL DEFAULT 0,
  visible INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_canvas_nodes_board ON canvas_nodes(board_id, z_order);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_asset ON canvas_nodes(asset_id);

CREATE TABLE IF NOT EXISTS board_annotations (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
  anchor_type TEXT NOT NULL DEFAULT 'board' CHECK (anchor_type IN ('board', 'node', 'normalized')),
  x REAL,
  y REAL,
  node_id TEXT REFERENCES canvas_nodes(id) ON DELETE SET NULL,
  nx REAL,
  ny REAL,
  author TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_board_annotations ON board_annotations(board_id, resolved);
