import { describe, expect, it } from 'vitest';
import { calledTools } from './tools';

describe('the tools a task called', () => {
  it('names each tool once in first-call order with its count; an unknown tool keeps its name', () => {
    expect(calledTools(['get_project_context', 'list_photos', 'create_selection_draft', 'list_photos', 'list_photos', 'new_tool', 7, ''])).toEqual([
      { name: 'get_project_context', label: '读取项目目标', count: 1 },
      { name: 'list_photos', label: '列出照片', count: 3 },
      { name: 'create_selection_draft', label: '创建选片草案', count: 1 },
      { name: 'new_tool', label: 'new_tool', count: 1 },
    ]);
    expect(calledTools(undefined)).toEqual([]);
  });
});
