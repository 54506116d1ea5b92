-- A star rating beside each culling decision.
ALTER TABLE photo_decisions ADD COLUMN rating INTEGER NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5);
