-- The values the draft evidence reads from each evaluation receipt, extracted once when the receipt
-- is stored. Receipts can be hundreds of kilobytes; reading several values out of one text makes
-- SQLite load it from its overflow pages once per value, on every projection. One row per
-- `tool_calls` row whose tool is "evaluate_draft" and whose text holds an evaluation (valid JSON,
-- `ok` 1, `result.mode` "structured_local_evaluation"), in the order of the receipts' rowids:
--   size          the byte length of `result_json`
--   draft_id      `result.draft_id` as json_extract gives it (no declared type: kept as it is)
--   summary_json  the json_object of the summary values, exactly as the summary pass builds it
-- The view names the values once; the backfill and the insert trigger below both copy from it.
-- Like the receipts, the rows are never changed.
CREATE TABLE evaluation_receipts (
  seq INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  draft_id,
  summary_json TEXT NOT NULL,
  UNIQUE (task_id, call_id),
  FOREIGN KEY (task_id, call_id) REFERENCES tool_calls (task_id, call_id)
);

-- Its condition holds only for valid JSON, so the values need no guard of their own.
CREATE VIEW evaluation_receipt_values AS
SELECT c.rowid AS receipt_rowid, c.task_id, c.call_id, length(CAST(c.result_json AS BLOB)) AS size,
       json_extract(c.result_json, '$.result.draft_id') AS draft_id,
       json_object(
         'draft', json_extract(c.result_json, '$.result.draft_id'),
         'revision', json_extract(c.result_json, '$.result.draft_revision'),
         'revision_kind', json_type(c.result_json, '$.result.draft_revision'),
         'count', json_extract(c.result_json, '$.result.count'),
         'observed', json_extract(c.result_json, '$.result.metrics.observed'),
         'unobserved', json_extract(c.result_json, '$.result.metrics.unobserved'),
         'page', json_extract(c.result_json, '$.result.metrics.evidence_contracts.current_page_tier'),
         'detail', json_extract(c.result_json, '$.result.metrics.evidence_contracts.current_detail_tier'),
         'other_version', json_extract(c.result_json, '$.result.metrics.evidence_contracts.other_prompt_version'),
         'other_tool', json_extract(c.result_json, '$.result.metrics.evidence_contracts.other_tool'),
         'pairs', json_extract(c.result_json, '$.result.metrics.cross_contract_adjacent_pairs'),
         'omitted', CASE WHEN json_type(c.result_json, '$.result.omitted_visual_evidence') = 'array'
                         THEN json_array_length(c.result_json, '$.result.omitted_visual_evidence') END) AS summary_json
FROM tool_calls c
WHERE c.tool_name = 'evaluate_draft'
  AND (CASE WHEN json_valid(c.result_json) THEN json_extract(c.result_json, '$.ok') END) = 1
  AND (CASE WHEN json_valid(c.result_json) THEN json_extract(c.result_json, '$.result.mode') END)
      = 'structured_local_evaluation';

INSERT INTO evaluation_receipts (task_id, call_id, size, draft_id, summary_json)
SELECT task_id, call_id, size, draft_id, summary_json FROM evaluation_receipt_values ORDER BY receipt_rowid;

CREATE INDEX evaluation_receipts_task ON evaluation_receipts (task_id, seq);

CREATE TRIGGER evaluation_receipts_values AFTER INSERT ON tool_calls
WHEN NEW.tool_name = 'evaluate_draft'
BEGIN
  INSERT INTO evaluation_receipts (task_id, call_id, size, draft_id, summary_json)
  SELECT task_id, call_id, size, draft_id, summary_json FROM evaluation_receipt_values WHERE receipt_rowid = NEW.rowid;
END;

CREATE TRIGGER evaluation_receipts_no_update BEFORE UPDATE ON evaluation_receipts
BEGIN
  SELECT RAISE(ABORT, 'tool receipts are immutable');
END;

CREATE TRIGGER evaluation_receipts_no_delete BEFORE DELETE ON evaluation_receipts
BEGIN
  SELECT RAISE(ABORT, 'tool receipts are immutable');
END;
