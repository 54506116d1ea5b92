-- Recovery and checkpoints read one task's steps of a kind; without this every such read scans all steps.
CREATE INDEX agent_steps_task ON agent_steps (task_id, kind);
