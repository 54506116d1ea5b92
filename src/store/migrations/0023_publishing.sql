-- Photobooks, exhibitions and portfolios: pages, picture frames, text boxes and print contracts.
-- Lengths are millimetres.
CREATE TABLE IF NOT EXISTS publications (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  pub_type TEXT NOT NULL DEFAULT 'photobook' CHECK (pub_type IN ('photobook', 'exhibition', 'portfolio')),
  title TEXT NOT NULL DEFAULT '未命名出版物',
  spec_json TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'draft' CHECK (state IN ('draft', 'in_review', 'finalized', 'delivered')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS publication_pages (
  id TEXT PRIMARY KEY,
  publication_id TEXT NOT NULL REFERENCES publications(id) ON DELETE CASCADE,
  page_number INTEGER NOT NULL,
  side TEXT NOT NULL DEFAULT 'right' CHECK (side IN ('left', 'right', 'spread', 'cover', 'back')),
  width_mm REAL NOT NULL DEFAULT 210,
  height_mm REAL NOT NULL DEFAULT 297,
  margin_mm REAL NOT NULL DEFAULT 15,
  bleed_mm REAL NOT NULL DEFAULT 3,
  layout_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(publication_id, page_number)
);

CREATE TABLE IF NOT EXISTS publication_frames (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES publication_pages(id) ON DELETE CASCADE,
  x_mm REAL NOT NULL DEFAULT 10,
  y_mm REAL NOT NULL DEFAULT 10,
  width_mm REAL NOT NULL DEFAULT 100,
  height_mm REAL NOT NULL DEFAULT 100,
  fit_mode TEXT NOT NULL DEFAULT 'fit' CHECK (fit_mode IN ('fit', 'fill', 'stretch')),
  asset_id TEXT REFERENCES source_assets(id),
  rendition_id TEXT REFERENCES renditions(id),
  crop_x REAL NOT NULL DEFAULT 0.5,
  crop_y REAL NOT NULL DEFAULT 0.5,
  crop_zoom REAL NOT NULL DEFAULT 1.0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_pub_frames_page ON publication_frames(page_id);

CREATE TABLE IF NOT EXISTS publication_texts (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES publication_pages(id) ON DELETE CASCADE,
  x_mm REAL NOT NULL DEFAULT 10,
  y_mm REAL NOT NULL DEFAULT 10,
  width_mm REAL NOT NULL DEFAULT 100,
  height_mm REAL NOT NULL DEFAULT 20,
  content_json TEXT NOT NULL DEFAULT '{}',
  style_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS print_contracts (
  id TEXT PRIMARY KEY,
  publication_id TEXT NOT NULL REFERENCES publications(id) ON DELETE CASCADE,
  target TEXT NOT NULL DEFAULT 'unknown',
  output_format TEXT NOT NULL DEFAULT 'pdf_x_4' CHECK (output_format IN ('pdf_x_1a', 'pdf_x_4', 'tiff_rgb_16',
                                                                         'tiff_cmyk_8', 'jpeg_proof')),
  icc_requirement TEXT,
  min_ppi INTEGER NOT NULL DEFAULT 300,
  bleed_mm REAL NOT NULL DEFAULT 3,
  crop_marks BOOLEAN NOT NULL DEFAULT TRUE,
  preflight_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_print_contracts ON print_contracts(publication_id);
