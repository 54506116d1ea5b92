// An exhibition's viewing distance and hanging line, read from the publication's stored settings (spec_json)
// text the way the core reads them: a value outside its range counts as not set.

export interface ExhibitionValues {
  viewingDistanceMm: number | null;
  hangCenterMm: number | null;
}

const within = (v: unknown, lo: number, hi: number): number | null =>
  typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi ? v : null;

export function readExhibition(specJson: string): ExhibitionValues {
  try {
    const spec = JSON.parse(specJson) as unknown;
    if (typeof spec === 'object' && spec !== null && !Array.isArray(spec)) {
      const o = spec as Record<string, unknown>;
      return { viewingDistanceMm: within(o.viewing_distance_mm, 300, 20000), hangCenterMm: within(o.hang_center_mm, 300, 3000) };
    }
  } catch {
    // damaged settings have neither value
  }
  return { viewingDistanceMm: null, hangCenterMm: null };
}
