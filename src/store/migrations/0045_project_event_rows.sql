-- A project's events in row order: its newest row, and the rows added after one already read,
-- are found without reading every event of the project. The history itself is still read in
-- time order through idx_events_project_time.
CREATE INDEX idx_events_project_row ON decision_events(project_id);
