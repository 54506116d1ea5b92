-- The digest of the image bytes actually sent to the model; null where it was never recorded.
ALTER TABLE photo_observations ADD COLUMN preview_sha256 TEXT;
