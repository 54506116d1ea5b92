-- The editorial history lists a board's adopted merges newest first and marks each one that a
-- live revert names. The first index walks one board's rows of one type in row order; the second
-- finds the reverts that name a merge without reading every merge record of the board. Its key is
-- the guarded form the readers use, so a record that is not JSON indexes as NULL instead of
-- failing the write.
CREATE INDEX idx_canvas_op_log_board_type ON canvas_op_log(board_id, op_type);
CREATE INDEX idx_canvas_op_log_reverts ON canvas_op_log(
  board_id,
  (CASE WHEN json_valid(op_data) THEN json_extract(op_data, '$.revertsCommandId') END),
  undone
) WHERE op_type = 'editorial_merge';
