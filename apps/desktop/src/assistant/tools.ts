// The tools a task called, as the drawer names them: each tool once, in the order of its first
// call, with how often it was called, in the photographer's words (a tool without a name of its
// own shows as the core names it).

export const TOOL_LABELS: Readonly<Record<string, string>> = {
  get_project_context: '读取项目目标',
  list_photos: '列出照片',
  search_photos: '检索照片',
  search_photos_semantic: '按内容检索照片',
  get_sequence: '读取序列',
  inspect_photos: '查看照片画面',
  inspect_photo_detail: '精查照片细节',
  compare_photos: '比较照片',
  compare_photography_series: '比较组照',
  retrieve_preferences: '读取偏好',
  retrieve_memory: '读取记忆',
  propose_preference: '提出偏好建议',
  request_feedback: '向你提问',
  create_selection_draft: '创建选片草案',
  create_sequence_draft: '创建序列草案',
  update_draft_sequence: '修订草案',
  evaluate_draft: '核验草案',
  finish_task: '提交草案',
  read_creative_context: '读取创作背景',
  fork_creative_draft: '另起方案',
  search_photography_knowledge: '检索摄影知识',
  search_photographers: '检索摄影师',
  get_photobook_structure: '读取画册结构',
  get_board: '读取画布',
  get_comments: '读取批注',
  create_board_draft: '创建画布草案',
  place_photos_on_board: '在画布上放置照片',
  add_editorial_note: '添加便签',
  move_nodes: '移动内容',
  group_nodes: '分组内容',
  remove_nodes: '移除内容',
  create_connector: '添加连线',
  finish_canvas_task: '提交画布草案',
};

export interface CalledTool {
  name: string;
  label: string;
  count: number;
}

/** Each tool of `names` once, in first-call order, with its count and its label. */
export function calledTools(names: unknown): CalledTool[] {
  const out = new Map<string, CalledTool>();
  for (const name of Array.isArray(names) ? names : []) {
    if (typeof name !== 'string' || name === '') continue;
    const known = out.get(name);
    if (known) known.count++;
    else out.set(name, { name, label: TOOL_LABELS[name] ?? name, count: 1 });
  }
  return [...out.values()];
}

export const TOOLS_CALLED = '用到的工具：';
