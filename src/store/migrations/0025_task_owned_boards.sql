-- A draft board belongs to the agent task that made it until a person adopts it.
ALTER TABLE boards ADD COLUMN owning_task_id TEXT REFERENCES agent_tasks(id);

CREATE INDEX IF NOT EXISTS idx_boards_owning_task ON boards(owning_task_id) WHERE owning_task_id IS NOT NULL;
