-- Marks an archived project whose data has been purged; the row itself stays for the audit.
ALTER TABLE projects ADD COLUMN purged_at TEXT;
