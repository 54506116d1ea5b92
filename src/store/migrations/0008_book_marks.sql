-- Marks a photo for a spread or a full page of a book.
ALTER TABLE photo_decisions ADD COLUMN book_mark TEXT CHECK (book_mark IS NULL OR book_mark IN ('spread', 'full'));
