import { describe, expect, it } from 'vitest';
import { readExhibition } from './exhibition';

describe('exhibition values', () => {
  it.each([
    ['both set', '{"hang_center_mm":1450.0,"height_mm":297.0,"viewing_distance_mm":1500.0,"width_mm":210.0}', 1500, 1450],
    ['the range limits', '{"viewing_distance_mm":300,"hang_center_mm":3000}', 300, 3000],
    ['out of range or text reads as not set', '{"viewing_distance_mm":299.9,"hang_center_mm":"1450"}', null, null],
    ['not an object', '[]', null, null],
    ['not JSON', '{', null, null],
  ])('%s', (_name, spec, distance, hang) => {
    expect(readExhibition(spec)).toEqual({ viewingDistanceMm: distance, hangCenterMm: hang });
  });
});
