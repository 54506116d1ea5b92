import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import {
  type KeyPress, type PressContext, type PressOrigin, SHORTCUTS, SHORTCUTS_KEY, defaultTable, effectiveTable,
  pressNotation, readOverrides, resetOverrides, resolveLargeViewPress, resolvePress, saveOverrides,
} from './shortcuts';

const stored = (value: unknown) => {
  const s = new MemoryStore();
  s.setItem(SHORTCUTS_KEY, typeof value === 'string' ? value : JSON.stringify(value));
  return s;
};

describe('shortcut table', () => {
  it('has the twenty actions with their default keys in order', () => {
    expect(SHORTCUTS.map((s) => `${s.id}=${s.key}`).join(' ')).toBe(
      'keep=k reject=x undecided=u rate1=1 rate2=2 rate3=3 rate4=4 rate5=5 rate0=0 viewGrid=g viewSequence=s compare=c enlarge=space clearSelection=escape selectAll=mod+a search=mod+f toggleAgent=mod+shift+a commandPalette=mod+k undo=mod+z redo=mod+shift+z',
    );
  });

  it.each([
    [{ search: 'Mod + F' }, { search: 'mod+f' }],
    [{ search: 'ctrl+f' }, {}],
    [{ launch: 'l' }, {}],
    [{ keep: 'shift+k' }, {}],
    [{ keep: 'mod+shift+arrowleft', reject: ' X ' }, { keep: 'mod+shift+arrowleft', reject: 'x' }],
    [{ keep: 7 }, {}],
    [['k'], {}],
    ['not json', {}],
    ['null', {}],
  ])('reads %j as %j', (value, overrides) => {
    expect(readOverrides(stored(value))).toEqual(overrides);
  });

  it('refuses a key that another action holds and stores nothing', () => {
    const s = new MemoryStore();
    expect(saveOverrides(s, { reject: 'k' })).toEqual({ ok: false, action: 'reject', keys: 'k', clash: 'keep' });
    expect(s.getItem(SHORTCUTS_KEY)).toBeNull();
  });

  it('merges new keys over the stored ones, so a swap in one save passes', () => {
    const s = stored({ search: 'mod+f' });
    const r = saveOverrides(s, { keep: 'x', reject: 'k' });
    expect(r).toEqual({ ok: true, overrides: { search: 'mod+f', keep: 'x', reject: 'k' } });
    expect(effectiveTable(readOverrides(s))).toMatchObject({ keep: 'x', reject: 'k', search: 'mod+f', undo: 'mod+z' });
    resetOverrides(s);
    expect(effectiveTable(readOverrides(s))).toEqual(defaultTable());
  });
});

const press = (key: string, over: Partial<KeyPress> = {}): KeyPress => ({
  key, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, repeat: false, isComposing: false, defaultPrevented: false, ...over,
});
const plain: PressOrigin = { editable: false, inDrawer: false, plainControl: false };
const ctx: PressContext = { table: defaultTable(), blocked: false, dragging: false, photosInScope: true, view: 'grid', hasFocusPhoto: true };

describe('key presses', () => {
  it.each([
    ['Z', { ctrlKey: true, shiftKey: true }, 'mod+shift+z'],
    ['k', { metaKey: true }, 'mod+k'],
    [' ', {}, 'space'],
    ['K', { shiftKey: true }, 'k'],
    ['Escape', {}, 'escape'],
  ])('writes %j with %j as %j', (key, mods, notation) => {
    expect(pressNotation(press(key, mods))).toBe(notation);
  });

  it.each<[string, KeyPress, Partial<PressOrigin>, Partial<PressContext>, object]>([
    ['keep with a photo in focus', press('k'), {}, {}, { kind: 'decision', status: 'keep' }],
    ['k typed in the note field', press('k'), { editable: true }, {}, { kind: 'none' }],
    ['keep without a photo in focus', press('k'), {}, { hasFocusPhoto: false }, { kind: 'noFocus' }],
    ['reject without a photo in focus', press('x'), {}, { hasFocusPhoto: false }, { kind: 'noFocus' }],
    ['reject without a photo in focus in a text field', press('x'), { editable: true }, { hasFocusPhoto: false }, { kind: 'none' }],
    ['reject', press('x'), {}, {}, { kind: 'decision', status: 'reject' }],
    ['rate 3', press('3'), {}, {}, { kind: 'rating', rating: 3 }],
    ['clear rating', press('0'), {}, { hasFocusPhoto: false }, { kind: 'rating', rating: 0 }],
    ['palette from a text field', press('k', { ctrlKey: true }), { editable: true }, { blocked: true }, { kind: 'action', action: 'commandPalette' }],
    ['palette on a repeat', press('k', { ctrlKey: true, repeat: true }), {}, {}, { kind: 'none' }],
    ['palette already handled', press('k', { ctrlKey: true, defaultPrevented: true }), {}, {}, { kind: 'none' }],
    ['a key while dragging', press('x'), {}, { dragging: true }, { kind: 'none' }],
    ['a key while a dialog blocks', press('x'), {}, { blocked: true }, { kind: 'none' }],
    ['a key with Alt', press('x', { altKey: true }), {}, {}, { kind: 'none' }],
    ['a repeated key', press('x', { repeat: true }), {}, {}, { kind: 'none' }],
    ['a key during composition', press('x', { isComposing: true }), {}, {}, { kind: 'none' }],
    ['a key with no photos in scope', press('x'), {}, { photosInScope: false }, { kind: 'none' }],
    ['agent toggle inside the drawer', press('a', { metaKey: true, shiftKey: true }), { inDrawer: true }, {}, { kind: 'action', action: 'toggleAgent' }],
    ['agent toggle inside the drawer while blocked', press('a', { metaKey: true, shiftKey: true }), { inDrawer: true }, { blocked: true }, { kind: 'none' }],
    ['another key inside the drawer', press('k'), { inDrawer: true }, {}, { kind: 'none' }],
    ['undo', press('z', { ctrlKey: true }), {}, {}, { kind: 'action', action: 'undo' }],
    ['redo', press('Z', { ctrlKey: true, shiftKey: true }), {}, {}, { kind: 'action', action: 'redo' }],
    ['compare without focus', press('c'), {}, { hasFocusPhoto: false }, { kind: 'none' }],
    ['enlarge from a plain button with focus', press(' '), { plainControl: true }, {}, { kind: 'none' }],
    ['enlarge from a photo tile', press(' '), {}, {}, { kind: 'action', action: 'enlarge' }],
    ['enlarge from a button without focus', press(' '), { plainControl: true }, { hasFocusPhoto: false }, { kind: 'action', action: 'enlarge' }],
    ['right arrow', press('ArrowRight'), {}, {}, { kind: 'moveFocus', step: 1, range: false }],
    ['shift left arrow', press('ArrowLeft', { shiftKey: true }), {}, {}, { kind: 'moveFocus', step: -1, range: true }],
    ['up arrow in the grid', press('ArrowUp'), {}, {}, { kind: 'moveRow', step: -1, range: false }],
    ['shift down arrow in the grid', press('ArrowDown', { shiftKey: true }), {}, {}, { kind: 'moveRow', step: 1, range: true }],
    ['a held right arrow', press('ArrowRight', { repeat: true }), {}, {}, { kind: 'moveFocus', step: 1, range: false }],
    ['a held down arrow in the grid', press('ArrowDown', { repeat: true }), {}, {}, { kind: 'moveRow', step: 1, range: false }],
    ['a held up arrow in the sequence reorders once only', press('ArrowUp', { repeat: true }), {}, { view: 'sequence' }, { kind: 'none' }],
    ['a held keep key', press('k', { repeat: true }), {}, {}, { kind: 'none' }],
    ['a held rating key', press('3', { repeat: true }), {}, {}, { kind: 'none' }],
    ['a held undo', press('z', { ctrlKey: true, repeat: true }), {}, {}, { kind: 'none' }],
    ['a held arrow in a text field', press('ArrowRight', { repeat: true }), { editable: true }, {}, { kind: 'none' }],
    ['up arrow in the sequence', press('ArrowUp'), {}, { view: 'sequence' }, { kind: 'moveInSequence', step: -1 }],
    // the keys that scroll the grid leave the focus where it is (the grid scrolls as it would anyway)
    ['page down', press('PageDown'), {}, {}, { kind: 'none' }],
    ['page up in the sequence', press('PageUp'), {}, { view: 'sequence' }, { kind: 'none' }],
    ['home', press('Home'), {}, {}, { kind: 'none' }],
    ['shift end', press('End', { shiftKey: true }), {}, {}, { kind: 'none' }],
    ['an unbound key', press('q'), {}, {}, { kind: 'none' }],
  ])('%s', (_name, e, origin, context, outcome) => {
    expect(resolvePress(e, { ...plain, ...origin }, { ...ctx, ...context })).toEqual(outcome);
  });

  it.each<[string, KeyPress, Partial<PressContext>, object]>([
    ['keep', press('k'), {}, { kind: 'decision', status: 'keep' }],
    ['reject', press('x'), {}, { kind: 'decision', status: 'reject' }],
    ['rate 4', press('4'), {}, { kind: 'rating', rating: 4 }],
    ['left arrow steps back', press('ArrowLeft'), {}, { kind: 'moveFocus', step: -1, range: false }],
    ['shift right arrow steps, never widening the selection', press('ArrowRight', { shiftKey: true }), {}, { kind: 'moveFocus', step: 1, range: false }],
    ['up arrow in the sequence leaves the order alone', press('ArrowUp'), { view: 'sequence' }, { kind: 'none' }],
    ['Space', press(' '), {}, { kind: 'none' }],
    ['the palette key', press('k', { ctrlKey: true }), {}, { kind: 'none' }],
    ['undo', press('z', { ctrlKey: true }), {}, { kind: 'none' }],
    ['a repeated key', press('x', { repeat: true }), {}, { kind: 'none' }],
    ['a held left arrow steps on', press('ArrowLeft', { repeat: true }), {}, { kind: 'moveFocus', step: -1, range: false }],
    ['down arrow moves no row', press('ArrowDown'), {}, { kind: 'none' }],
    ['end moves nowhere', press('End'), {}, { kind: 'none' }],
    ['keep without a photo shown', press('k'), { hasFocusPhoto: false }, { kind: 'none' }],
  ])('in the large view: %s', (_name, e, context, outcome) => {
    expect(resolveLargeViewPress(e, { ...ctx, ...context })).toEqual(outcome);
  });

  it('follows a rebound key and frees the old one', () => {
    const table = effectiveTable({ keep: 'p' });
    expect(resolvePress(press('p'), plain, { ...ctx, table })).toEqual({ kind: 'decision', status: 'keep' });
    expect(resolvePress(press('k'), plain, { ...ctx, table })).toEqual({ kind: 'none' });
  });
});
