-- Free tags of a project, kept as a JSON array of texts.
ALTER TABLE projects ADD COLUMN tags_json TEXT NOT NULL DEFAULT '[]';
