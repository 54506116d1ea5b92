import { describe, expect, it } from 'vitest';
import { boardAccess, READ_ONLY } from './access';
import { type CanvasNode, DEFAULT_INK, arrowEnds, groupLabel, inkOf, nodeColor, nodeText, parseObject, readNode, referenceOf, safeColor } from './content';

const node = (over: Partial<CanvasNode>): CanvasNode => ({
  id: 'n', nodeType: 'text', x: 0, y: 0, width: 10, height: 10, rotation: 0, zOrder: 1, assetId: null,
  contentJson: null, styleJson: null, childrenJson: null, locked: false, visible: true, ...over,
});

describe('render guards', () => {
  it.each([
    ['#abc', '#abc'],
    ['#A0b1C2', '#A0b1C2'],
    ['#a0b1c2d3', '#a0b1c2d3'],
    ['#abcd', 'd'],
    ['red', 'd'],
    ['#abc;background:url(x)', 'd'],
    ['expression(alert(1))', 'd'],
    [' #abc', 'd'],
    [42, 'd'],
    [null, 'd'],
  ])('colour %o reads as %s', (stored, used) => expect(safeColor(stored, 'd')).toBe(used));

  it.each([
    [null, {}],
    ['not json', {}],
    ['[1,2]', {}],
    ['"text"', {}],
    ['{"text":"a"}', { text: 'a' }],
  ])('stored JSON %o reads as %o', (json, value) => expect(parseObject(json)).toEqual(value));

  it('keeps markup in texts as plain text', () => {
    expect(nodeText(node({ contentJson: JSON.stringify({ text: '<img src=x onerror=alert(1)>' }) }))).toBe('<img src=x onerror=alert(1)>');
    expect(nodeText(node({ contentJson: '{"text":{"html":"<b>"}}' }))).toBe('');
    expect(groupLabel(node({ contentJson: '{"label":7}' }))).toBe('');
  });

  it('reads a reference as texts, a javascript: url included', () => {
    const r = referenceOf(node({ nodeType: 'reference', contentJson: JSON.stringify({ kind: 'note', title: 't', url: 'javascript:alert(1)', author: null, source: 5 }) }));
    expect(r).toEqual({ kind: 'note', title: 't', url: 'javascript:alert(1)', author: '', source: '', content: '' });
  });

  it('drops ink points that are not numbers and keeps the stroke width in 0.1–1000', () => {
    const ink = inkOf(node({
      nodeType: 'ink',
      contentJson: JSON.stringify({ points: [{ x: 1, y: 2 }, { x: '3', y: 4 }, null, { x: 5 }, { x: 6, y: 7, pressure: 0.5 }] }),
      styleJson: JSON.stringify({ color: 'url(evil)', strokeWidth: 1e9 }),
    }));
    expect(ink.points).toEqual([{ x: 1, y: 2 }, { x: 6, y: 7 }]);
    expect(ink.color).toBe(DEFAULT_INK);
    expect(ink.strokeWidth).toBe(1000);
    expect(inkOf(node({ nodeType: 'ink', styleJson: '{"strokeWidth":0}' })).strokeWidth).toBe(0.1);
    expect(inkOf(node({ nodeType: 'ink', contentJson: '{"points":"x"}' })).points).toEqual([]);
  });

  it('an arrow needs two ends, a colour only when it is one', () => {
    expect(arrowEnds(node({ nodeType: 'arrow', childrenJson: '["a","b"]' }))).toEqual(['a', 'b']);
    expect(arrowEnds(node({ nodeType: 'arrow', childrenJson: '["a",3]' }))).toBeNull();
    expect(arrowEnds(node({ nodeType: 'arrow', childrenJson: '{' }))).toBeNull();
    expect(nodeColor(node({ styleJson: '{"color":"#123456"}' }), 'd')).toBe('#123456');
  });

  it('reads a node of the snapshot defensively', () => {
    expect(readNode({ nodeType: 'text' })).toBeNull();
    expect(readNode('x')).toBeNull();
    const n = readNode({ id: 'a', nodeType: 'photo', x: 'NaN', y: 3, width: -5, height: 4, assetId: 9, locked: 1 });
    expect(n).toMatchObject({ id: 'a', x: 0, y: 3, width: 0, height: 4, assetId: null, locked: false });
  });
});

describe('board access', () => {
  it.each([
    [{ state: 'draft', owning_task_id: null }, true, false],
    [{ state: 'official', owning_task_id: null }, true, false],
    [{ state: 'frozen', owning_task_id: null }, false, false],
    [{ state: 'draft', owning_task_id: 't1' }, false, true],
    [{ state: 'frozen', owning_task_id: 't1' }, false, false],
  ] as const)('board %o: editable %s, adoptable %s', (board, editable, canAdopt) => {
    const a = boardAccess(board);
    expect(a.editable).toBe(editable);
    expect(a.canAdopt).toBe(canAdopt);
    expect(a.reason).toBe(editable ? null : READ_ONLY);
  });
});
