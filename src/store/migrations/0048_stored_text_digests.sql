-- Each row of stored_texts keeps a digest of the text it stands for (store/stored_text): for a text
-- kept whole, the SHA-256 of the text; for one kept as a difference, the SHA-256 of its base's
-- digest followed by the difference's bytes. Every read checks it. The step that runs with this
-- script gives the rows already written theirs.
ALTER TABLE stored_texts ADD COLUMN digest BLOB;
