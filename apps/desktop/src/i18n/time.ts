// How stored times are shown. Text that is no time is shown as it is.
import { HTML_LANG, type Locale } from './locale';

const shown = (at: string, format: (d: Date) => string) => {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : format(d);
};

/** A stored time as a local date and time of day in the chosen language. */
export const localTime = (at: string, locale: Locale) =>
  shown(at, (d) => d.toLocaleString(HTML_LANG[locale], { dateStyle: 'medium', timeStyle: 'short' }));

/** A stored time in Chinese local form, whatever the language (the activity history shows it so). */
export const chineseTime = (at: string) => shown(at, (d) => d.toLocaleString('zh-CN'));
