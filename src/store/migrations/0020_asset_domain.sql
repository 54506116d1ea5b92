-- Master assets beside photos: one per content and project, with the photo ids that stand for
-- them, derived representations, edit variants and immutable renditions.
CREATE TABLE IF NOT EXISTS source_assets (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  content_sha256 TEXT NOT NULL,
  original_locator TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  format TEXT NOT NULL DEFAULT 'jpeg',
  source_profile_digest TEXT,
  source_hash_verified_at TEXT,
  created_at TEXT NOT NULL,
  UNIQUE(project_id, content_sha256)
);

CREATE TABLE IF NOT EXISTS asset_aliases (
  photo_id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES source_assets(id)
);

CREATE INDEX IF NOT EXISTS idx_asset_aliases_asset ON asset_aliases(asset_id);

CREATE TABLE IF NOT EXISTS asset_representations (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES source_assets(id),
  kind TEXT NOT NULL CHECK (kind IN ('thumbnail', 'display_proxy', 'ai_preview', 'print_master', 'tile_pyramid')),
  algorithm TEXT NOT NULL DEFAULT 'image_pipeline_v1',
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  profile_digest TEXT,
  created_at TEXT NOT NULL,
  UNIQUE(asset_id, kind, width, height)
);

CREATE INDEX IF NOT EXISTS idx_repr_asset_kind ON asset_representations(asset_id, kind);

CREATE TABLE IF NOT EXISTS edit_variants (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES source_assets(id),
  name TEXT NOT NULL,
  external_software TEXT,
  external_variant_id TEXT,
  is_current INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE(asset_id, name)
);

CREATE TABLE IF NOT EXISTS renditions (
  id TEXT PRIMARY KEY,
  variant_id TEXT NOT NULL REFERENCES edit_variants(id),
  sha256 TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  bit_depth INTEGER NOT NULL DEFAULT 8,
  icc_digest TEXT,
  source_type TEXT NOT NULL CHECK (source_type IN ('self_render', 'external_lightroom', 'external_capture_one',
                                                   'external_unknown')),
  source_ref TEXT,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(variant_id, sha256)
);

CREATE INDEX IF NOT EXISTS idx_renditions_variant ON renditions(variant_id);
