import { ClientFailure, DEFAULT_FALLBACK, toFailure } from '../api/errors';
import type { Translate } from '../i18n/dictionaries';

/**
 * The text shown for a failure in the chosen language: fixed client sentences have dictionary
 * entries under their own Chinese text; messages of the core are shown as they came.
 */
export function describeFailure(reason: unknown, t: Translate, fallback = DEFAULT_FALLBACK): string {
  const f = reason instanceof ClientFailure ? reason : toFailure(reason, fallback);
  return t.sentence(f.message);
}
