-- The round trip with external editors: catalogue links of assets and transfer batches.
CREATE TABLE IF NOT EXISTS external_edit_links (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES source_assets(id),
  provider TEXT NOT NULL CHECK (provider IN ('lightroom_classic', 'capture_one')),
  external_photo_id TEXT NOT NULL,
  external_variant_id TEXT,
  catalog_fingerprint TEXT,
  state TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'broken', 'unmatched')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(asset_id, provider, external_photo_id)
);

CREATE INDEX IF NOT EXISTS idx_ext_links_asset ON external_edit_links(asset_id);
CREATE INDEX IF NOT EXISTS idx_ext_links_provider ON external_edit_links(provider, catalog_fingerprint);

CREATE TABLE IF NOT EXISTS transfer_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  direction TEXT NOT NULL CHECK (direction IN ('outgoing', 'incoming')),
  provider TEXT NOT NULL CHECK (provider IN ('lightroom_classic', 'capture_one')),
  state TEXT NOT NULL DEFAULT 'prepared' CHECK (state IN ('prepared', 'dispatched', 'editing_external',
    'render_detected', 'verifying', 'matched', 'review_pending', 'accepted', 'rejected', 'ambiguous_match',
    'source_changed', 'wrong_profile', 'broken_link', 'export_incomplete')),
  items_json TEXT NOT NULL DEFAULT '[]',
  manifest_path TEXT,
  manifest_sha256 TEXT,
  render_directory TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_transfer_jobs_project ON transfer_jobs(project_id, state);
