-- Indexes for the agent projection, which reads each of a project's 50 newest tasks in full.
-- Every task view lists its receipts of a few tools: without an index by tool, each of those reads
-- visits every receipt of the task (hundreds of evaluations among them).
CREATE INDEX tool_calls_task_tool ON tool_calls (task_id, tool_name);

-- The projection's drafts are a project's newest 100; without this every call sorts all drafts.
CREATE INDEX drafts_project_created ON drafts (project_id, created_at);

-- The memory trace shows a task's memory retrievals among its tool steps, of which a task has
-- hundreds. This index holds the tool steps that name a memory tool, and those whose body is not
-- valid JSON (where naming a tool fails the trace's read, as it always has), so the trace reads no
-- other tool step. The condition is repeated word for word by that read (src/agent/activity.cpp).
CREATE INDEX agent_steps_memory_tools ON agent_steps (task_id)
WHERE kind = 'tool'
  AND (CASE WHEN json_valid(body_json)
            THEN json_extract(body_json, '$.name') IN ('retrieve_preferences', 'retrieve_memory')
            ELSE 1 END);
