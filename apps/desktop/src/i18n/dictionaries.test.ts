/// <reference types="node" />
import { readFileSync, readdirSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { CODE_SENTENCES, CORE_SILENT, DEFAULT_FALLBACK, NO_KEYRING, PAGE_KEYLESS, PAGE_TAKEN } from '../api/errors';
import { CANVAS_AREA, PUBLICATION_AREA } from '../api/outbox';
import { DICTIONARIES, makeTranslate } from './dictionaries';
import { OUTCOME_SENTENCES, STEP_FAILED } from '../workspace/PreviewCheck';
import { zh } from './zh';
import { ACTORS, EVENT_TYPES, OTHER } from '../workspace/HistoryDialog';
import { PHOTO_CHANGE_FAILED } from '../api/client';
import { UNREADABLE, progressLine } from '../workspace/ImportDialog';
import { CURRENT } from '../workspace/VersionsDialog';
import { EXPORT_FORMS } from '../workspace/ExportDialog';
import { AGREEING_BEFORE, JUST_FILLED, NOT_UNDONE } from '../workspace/sidecar';
import { EXPORT_FILES } from './sizes';
import { IMPORTED, MEMBER_WORDS, NOTE_CHANGED, NOTE_CLEARED, NO_MARK, NO_STARS, PHOTOS, STARS, STATUS_WORDS } from '../workspace/history';
import { TEMPLATES } from '../projects/quickStart';
import { DEMO_BRIEF } from '../projects/demo';
import { STATUS_SENTENCES } from '../sharing/sharing';
import { AUTHORITY_SENTENCES } from '../sharing/authority';
import { STOPS_EDITING } from '../sharing/SharingDialog';
import { KEPT_OVER_NEWER } from '../publications/PublicationEditor';
import { CHOOSER_TITLES, FOLDER_SENTENCES, NAME_LEAVES_FOLDER, NAME_MISSING, NAME_TAKEN } from '../shell/chooser';

const fixedSentences = [
  ...Object.values(CODE_SENTENCES),
  DEFAULT_FALLBACK,
  NO_KEYRING,
  CORE_SILENT,
  PAGE_TAKEN,
  PAGE_KEYLESS,
  ...Object.values(CANVAS_AREA.texts),
  ...Object.values(PUBLICATION_AREA.texts),
  ...Object.values(OUTCOME_SENTENCES),
  STEP_FAILED,
  ...ACTORS.map(([, label]) => label),
  ...Object.values(EVENT_TYPES),
  OTHER,
  CURRENT,
  ...EXPORT_FORMS.flatMap((f) => [f.label, f.hint]),
  ...Object.values(STATUS_WORDS),
  ...Object.values(MEMBER_WORDS),
  STARS,
  NO_STARS,
  NO_MARK,
  NOTE_CHANGED,
  NOTE_CLEARED,
  PHOTOS,
  IMPORTED,
  NOT_UNDONE,
  JUST_FILLED,
  AGREEING_BEFORE,
  EXPORT_FILES,
  UNREADABLE,
  PHOTO_CHANGE_FAILED,
  ...TEMPLATES.map((tpl) => tpl.label),
  ...STATUS_SENTENCES,
  ...AUTHORITY_SENTENCES,
  STOPS_EDITING,
  KEPT_OVER_NEWER,
  ...FOLDER_SENTENCES,
  ...CHOOSER_TITLES,
  NAME_MISSING,
  NAME_LEAVES_FOLDER,
  NAME_TAKEN,
  DEMO_BRIEF,
];

/** Every sentence the interface's components pass to the translator as a literal. */
function componentSentences(): string[] {
  const dir = new URL('../', import.meta.url);
  const found = new Set<string>();
  for (const file of readdirSync(dir, { recursive: true, encoding: 'utf8' }).filter((f) => f.endsWith('.tsx'))) {
    const source = readFileSync(new URL(file, dir), 'utf8');
    for (const m of source.matchAll(/(?:\bs|t\.sentence)\(\s*'([^']+)'/g)) found.add(m[1]);
  }
  return [...found];
}

describe('dictionaries', () => {
  it.each(['en', 'ja', 'ko'] as const)('%s translates every key and every fixed client sentence', (locale) => {
    const d = DICTIONARIES[locale];
    expect(Object.keys(d.keys).sort()).toEqual(Object.keys(zh).sort());
    for (const [key, text] of Object.entries(d.keys)) expect(text, key).not.toBe('');
    for (const s of fixedSentences) expect(d.sentences[s], s).toBeTruthy();
  });

  it.each(['en', 'ja', 'ko'] as const)('%s translates every sentence the components show, keeping its placeholders', (locale) => {
    const names = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort().join();
    const sentences = componentSentences();
    expect(sentences.length).toBeGreaterThan(50);
    for (const s of [...sentences, ...fixedSentences]) {
      const translated = DICTIONARIES[locale].sentences[s];
      expect(translated, s).toBeTruthy();
      expect(names(translated), s).toBe(names(s));
    }
  });

  it('puts the import progress line into the chosen language', () => {
    const job = { jobId: 'j', projectId: 'p', status: 'completed' as const, completed: 3, total: 3, imported: 3, skipped: 0, changes: [], failures: [] };
    expect(progressLine(job, makeTranslate('en').sentence)).toBe('Import complete · 3 / 3');
  });

  it('keeps placeholders of every entry in every language', () => {
    const names = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort().join();
    for (const locale of ['en', 'ja', 'ko'] as const) {
      for (const [key, text] of Object.entries(zh)) expect(names(DICTIONARIES[locale].keys[key as keyof typeof zh]), `${locale} ${key}`).toBe(names(text));
    }
  });

  it('gives the sequence one name in Japanese, wherever the Chinese says 序列', () => {
    const ja = DICTIONARIES.ja;
    const texts = [
      ...Object.entries(zh).filter(([, text]) => text.includes('序列')).map(([key]) => ja.keys[key as keyof typeof zh]),
      ...Object.entries(ja.sentences).filter(([text]) => text.includes('序列')).map(([, translated]) => translated),
    ];
    expect(texts.length).toBeGreaterThan(10);
    for (const text of texts) expect(text).not.toContain('シーケンス');
    expect(ja.keys['workspace.sequence']).toBe('組写真');
  });

  it('names the sidecar with one word in Chinese, 边车, wherever the interface speaks of it', () => {
    const texts = [...componentSentences(), ...fixedSentences, ...Object.values(zh), ...Object.keys(DICTIONARIES.en.sentences)];
    expect(texts.filter((text) => text.includes('边车')).length).toBeGreaterThan(3);
    expect(texts.filter((text) => text.includes('侧车'))).toEqual([]);
    expect(EXPORT_FORMS.find((f) => f.format === 'sidecar')?.label).toBe('边车文件夹');
  });

  it('fills placeholders and leaves Chinese sentences as they are in Chinese', () => {
    const t = makeTranslate('zh');
    expect(t('shortcuts.conflict', { action: '淘汰选区', keys: 'k', clash: '保留选区' })).toBe('「淘汰选区」想用 k，与「保留选区」冲突，未保存。');
    expect(t.sentence('无法保存更改，请重试。')).toBe('无法保存更改，请重试。');
    expect(makeTranslate('en')('shortcut.toggleAgent')).toBe('Open or close Tamsel AI');
    expect(makeTranslate('en').sentence('项目不存在')).toBe('项目不存在');
  });
});
