import { describe, expect, it } from 'vitest';
import { CHAT_LIMIT, type ChatMessage, appendChat, growAnswer, initialWorkspace, workspaceReducer as r } from './state';

const withSelection = r(r(initialWorkspace, { type: 'select', id: 'b' }), { type: 'selectRange', id: 'd', order: ['a', 'b', 'c', 'd'] });

describe('workspace state', () => {
  it('starts with the fixed initial values', () => {
    expect(initialWorkspace).toMatchObject({
      view: 'grid', panel: 'photo', filter: 'all', grouping: 'none', search: '', activeId: null, selectedIds: [],
      anchorId: null, inspectorOpen: true, filmstripOpen: true, sidebarOpen: true, dense: false, aiOpen: false,
      aiMemoryOpen: false, aiMode: 'task', canvasBoardId: null, canvasTaskSource: null,
    });
  });

  it('selects a range from the anchor and keeps the anchor', () => {
    expect(withSelection).toMatchObject({ activeId: 'd', selectedIds: ['b', 'c', 'd'], anchorId: 'b' });
    const back = r(withSelection, { type: 'selectRange', id: 'a', order: ['a', 'b', 'c', 'd'] });
    expect(back).toMatchObject({ activeId: 'a', selectedIds: ['a', 'b'], anchorId: 'b' });
  });

  it('selects all with focus and anchor on the first', () => {
    expect(r(initialWorkspace, { type: 'selectAll', ids: ['x', 'y'] })).toMatchObject({ activeId: 'x', selectedIds: ['x', 'y'], anchorId: 'x' });
  });

  it('switching the view clears the selection unless the new view is the canvas', () => {
    const opened = { ...withSelection, aiOpen: true, aiMemoryOpen: true, panel: 'history', inspectorOpen: false };
    const seq = r(opened, { type: 'setView', view: 'sequence' });
    expect(seq).toMatchObject({ view: 'sequence', selectedIds: [], anchorId: null, aiOpen: false, aiMemoryOpen: false, panel: 'photo', inspectorOpen: true });
    const canvas = r(opened, { type: 'setView', view: 'canvas' });
    expect(canvas).toMatchObject({ view: 'canvas', selectedIds: ['b', 'c', 'd'], anchorId: 'b', aiOpen: false });
  });

  it.each([
    { type: 'setSearch', search: 'snow' },
  ] as const)('$type clears the selection, anchor and focus', (action) => {
    expect(r(withSelection, action)).toMatchObject({ activeId: null, selectedIds: [], anchorId: null });
  });

  it('a new filter keeps the focus while it shows the photo, and the prune drops it once it does not', () => {
    const filtered = r(withSelection, { type: 'setFilter', filter: 'keep' });
    expect(filtered).toMatchObject({ filter: 'keep', activeId: 'd', selectedIds: ['d'], anchorId: 'd' });
    expect(r(filtered, { type: 'prune', order: ['a', 'd'], before: [] })).toBe(filtered);
    const dropped = r(filtered, { type: 'prune', order: ['a', 'b'], before: [] });
    expect(dropped).toMatchObject({ activeId: null, selectedIds: [], anchorId: null });
    // a filter that shows the photo again starts without a focus too
    expect(r(r(dropped, { type: 'setFilter', filter: 'all' }), { type: 'prune', order: ['a', 'b', 'c', 'd'], before: [] })).toMatchObject({ activeId: null, selectedIds: [] });
  });

  it('select all for the key keeps the focus when it is among the photos, else takes the first', () => {
    expect(r(withSelection, { type: 'selectAll', ids: ['a', 'b', 'c', 'd'], keepFocus: true })).toMatchObject({ activeId: 'd', anchorId: 'd', selectedIds: ['a', 'b', 'c', 'd'] });
    expect(r(withSelection, { type: 'selectAll', ids: ['a', 'b'], keepFocus: true })).toMatchObject({ activeId: 'a', anchorId: 'a' });
    expect(r(initialWorkspace, { type: 'selectAll', ids: [], keepFocus: true })).toMatchObject({ activeId: null, selectedIds: [] });
  });

  it.each<[string, string | null, number, boolean, object]>([
    ['forward by three', 'b', 3, false, { activeId: 'e', selectedIds: ['e'] }],
    ['bounded at the end', 'e', 4, false, { activeId: 'f', selectedIds: ['f'] }],
    ['bounded at the start', 'b', -9, false, { activeId: 'a' }],
    ['from no focus forwards takes the first', null, 2, false, { activeId: 'a' }],
    ['from no focus backwards takes the last', null, -1, false, { activeId: 'f' }],
    ['a range from the anchor', 'b', 2, true, { activeId: 'd', selectedIds: ['b', 'c', 'd'], anchorId: 'b' }],
  ])('moves the focus: %s', (_name, from, delta, range, expected) => {
    const order = ['a', 'b', 'c', 'd', 'e', 'f'];
    const start = from === null ? initialWorkspace : r(initialWorkspace, { type: 'select', id: from });
    expect(r(start, { type: 'move', order, delta, range })).toMatchObject(expected);
  });

  it('moves made one after another each start from the focus the last one left', () => {
    const order = ['a', 'b', 'c', 'd', 'e', 'f'];
    let s = r(initialWorkspace, { type: 'select', id: 'a' });
    for (let i = 0; i < 4; i++) s = r(s, { type: 'move', order, delta: 1, range: false });
    expect(s.activeId).toBe('e');
  });

  it('drops photos that left the view and hands the focus to the photo now in its place', () => {
    const focused = r(initialWorkspace, { type: 'select', id: 'b' });
    expect(r(focused, { type: 'prune', order: ['a', 'c', 'd'], before: ['a', 'b', 'c', 'd'] })).toMatchObject({
      activeId: 'c', selectedIds: ['c'], anchorId: 'c',
    });
    const last = r(initialWorkspace, { type: 'select', id: 'd' });
    expect(r(last, { type: 'prune', order: ['a', 'c'], before: ['a', 'c', 'd'] })).toMatchObject({ activeId: 'c' });
    expect(r(last, { type: 'prune', order: [], before: ['d'] })).toMatchObject({ activeId: null, selectedIds: [] });
    expect(r(withSelection, { type: 'prune', order: ['a', 'c', 'd'], before: ['a', 'b', 'c', 'd'] })).toMatchObject({
      activeId: 'd', selectedIds: ['c', 'd'], anchorId: null,
    });
    const same = r(withSelection, { type: 'prune', order: ['a', 'b', 'c', 'd'], before: ['a', 'b', 'c', 'd'] });
    expect(same).toBe(withSelection);
  });

  it('narrowing the selection leaves the focus where it is', () => {
    const all = r(r(initialWorkspace, { type: 'select', id: 'd' }), { type: 'selectAll', ids: ['a', 'b', 'c', 'd'], keepFocus: true });
    expect(r(all, { type: 'narrow', ids: ['a', 'b'] })).toMatchObject({ activeId: 'd', selectedIds: ['a', 'b'], anchorId: 'a' });
    expect(r(all, { type: 'narrow', ids: ['c', 'd'] })).toMatchObject({ activeId: 'd', selectedIds: ['c', 'd'], anchorId: 'd' });
  });

  it('opening a board switches to the canvas view', () => {
    expect(r(withSelection, { type: 'openBoard', boardId: 'b1' })).toMatchObject({ view: 'canvas', canvasBoardId: 'b1' });
  });
});

describe('chat history', () => {
  it('keeps the last 40 messages: the 41st drops the first', () => {
    let h: ChatMessage[] = [];
    for (let i = 1; i <= CHAT_LIMIT + 1; i++) h = appendChat(h, { role: 'user', content: `m${i}` });
    expect(h).toHaveLength(40);
    expect(h[0].content).toBe('m2');
    expect(h[39].content).toBe('m41');
  });

  it('grows the last assistant message with a streamed fragment', () => {
    let h = appendChat([], { role: 'user', content: 'hi' });
    h = growAnswer(h, 'Hel');
    h = growAnswer(h, 'lo');
    expect(h).toEqual([{ role: 'user', content: 'hi' }, { role: 'assistant', content: 'Hello' }]);
  });
});
