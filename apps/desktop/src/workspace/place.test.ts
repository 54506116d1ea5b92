import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { placeKey, readPlace, writePlace } from './place';

describe('kept place', () => {
  it('keeps the focus and each view’s top apart per project', () => {
    const s = new MemoryStore();
    writePlace(s, 'p1', { activeId: 'a' });
    writePlace(s, 'p1', { view: 'grid', top: { topId: 'g', offset: 12 } });
    writePlace(s, 'p1', { view: 'sequence', top: { topId: 'q', offset: 0 } });
    writePlace(s, 'p2', { activeId: 'z' });
    expect(readPlace(s, 'p1')).toEqual({ activeId: 'a', tops: { grid: { topId: 'g', offset: 12 }, sequence: { topId: 'q', offset: 0 } } });
    writePlace(s, 'p1', { activeId: null });
    expect(readPlace(s, 'p1')).toMatchObject({ activeId: null, tops: { grid: { topId: 'g' } } });
    expect(readPlace(s, 'p2')).toEqual({ activeId: 'z', tops: {} });
  });

  it.each(['not json', '[1]', '{"activeId": 7, "tops": {"grid": {"topId": "g", "offset": -1}, "canvas": {"topId": "c", "offset": 0}}}'])(
    'reads %s as no place',
    (text) => {
      const s = new MemoryStore();
      s.setItem(placeKey('p'), text);
      expect(readPlace(s, 'p')).toEqual({ activeId: null, tops: {} });
    },
  );

  it('keeps the screen: the view, the filter, the open board and the publication open', () => {
    const s = new MemoryStore();
    writePlace(s, 'p1', { activeId: 'a' });
    writePlace(s, 'p1', { screen: 'canvas', filter: 'reject', boardId: 'b1' });
    writePlace(s, 'p1', { publications: true, publicationId: 'pub1' });
    expect(readPlace(s, 'p1')).toEqual({ activeId: 'a', tops: {}, screen: 'canvas', filter: 'reject', boardId: 'b1', publications: true, publicationId: 'pub1' });
    // a closed board or publication is no longer kept; the rest stays
    writePlace(s, 'p1', { boardId: null, publicationId: null, publications: false });
    expect(readPlace(s, 'p1')).toEqual({ activeId: 'a', tops: {}, screen: 'canvas', filter: 'reject', publications: false });
    expect(readPlace(s, 'p2')).toEqual({ activeId: null, tops: {} });
  });

  it('reads a stored screen of unknown members as none', () => {
    const s = new MemoryStore();
    s.setItem(placeKey('p'), JSON.stringify({ activeId: 'a', screen: 'board', filter: 'starred', boardId: 7, publications: 'yes', publicationId: '' }));
    expect(readPlace(s, 'p')).toEqual({ activeId: 'a', tops: {} });
  });

  it('a storage that refuses the write loses only the place', () => {
    const s = new MemoryStore();
    s.setItem = () => {
      throw new Error('quota');
    };
    expect(() => writePlace(s, 'p', { activeId: 'a' })).not.toThrow();
  });
});
