import { useEffect, useMemo, useRef, useState } from 'react';
import {
  ALIGNS, type Align, FIT_MODES, type FrameUpdate, type PageUpdate, type TextState,
} from './edits';
import type { PhotoChoice } from './previews';
import { useApp } from '../app/context';

/** A number input that keeps what is typed and reports every value that reads as a finite number. */
export function NumberField(props: { label: string; value: number; step?: number; testId?: string; onChange: (v: number) => void }) {
  const [text, setText] = useState(String(props.value));
  useEffect(() => {
    setText((t) => (Number(t) === props.value && t.trim() !== '' ? t : String(props.value)));
  }, [props.value]);
  return (
    <label className="pub-field">
      <span>{props.label}</span>
      <input
        type="number"
        step={props.step ?? 1}
        value={text}
        data-testid={props.testId}
        onChange={(e) => {
          setText(e.target.value);
          const v = Number(e.target.value);
          if (e.target.value.trim() !== '' && Number.isFinite(v)) props.onChange(v);
        }}
        onBlur={() => setText(String(props.value))}
      />
    </label>
  );
}

type Box = { xMm: number; yMm: number; widthMm: number; heightMm: number };

function BoxFields<T extends Box>(props: { value: T; onChange: (v: T) => void }) {
  const { t } = useApp();
  const s = t.sentence;
  const v = props.value;
  return (
    <div className="pub-grid2">
      <NumberField label={s('左（毫米）')} value={v.xMm} step={0.5} onChange={(xMm) => props.onChange({ ...v, xMm })} />
      <NumberField label={s('上（毫米）')} value={v.yMm} step={0.5} onChange={(yMm) => props.onChange({ ...v, yMm })} />
      <NumberField label={s('宽（毫米）')} value={v.widthMm} step={0.5} onChange={(widthMm) => props.onChange({ ...v, widthMm })} />
      <NumberField label={s('高（毫米）')} value={v.heightMm} step={0.5} onChange={(heightMm) => props.onChange({ ...v, heightMm })} />
    </div>
  );
}

export function FrameInspector(props: { frame: FrameUpdate; photos: PhotoChoice[]; onChange: (f: FrameUpdate) => void }) {
  const { t } = useApp();
  const s = t.sentence;
  const f = props.frame;
  const fitNames: Record<string, string> = { fill: s('填满（裁切）'), fit: s('完整显示'), stretch: s('拉伸') };
  const choose = (assetId: string | null) => props.onChange({ ...f, assetId, renditionId: assetId === f.assetId ? f.renditionId : null });
  // the rows built once call the latest frame's choice, never the frame as it was when they were built
  const chooseLatest = useRef(choose);
  chooseLatest.current = choose;
  // a long list of photos is built again only when the list or the chosen photo changes, not on every edit of the frame
  const current = f.assetId;
  const options = useMemo(
    () =>
      props.photos.map((p) => (
        <li key={p.assetId} role="presentation">
          <button type="button" role="option" aria-selected={p.assetId === current} data-asset-id={p.assetId} onClick={() => chooseLatest.current(p.assetId)}>
            {p.thumbSrc ? <img src={p.thumbSrc} alt="" loading="lazy" /> : <span className="pub-photo-blank" />}
            <span className="pub-photo-name" title={p.label}>{p.label}</span>
          </button>
        </li>
      )),
    [props.photos, current], // eslint-disable-line react-hooks/exhaustive-deps
  );
  return (
    <section className="pub-inspector" data-testid="frame-inspector">
      <h3>{s('照片框')}</h3>
      <BoxFields value={f} onChange={props.onChange} />
      <label className="pub-field">
        <span>{s('适配方式')}</span>
        <select value={f.fitMode} onChange={(e) => props.onChange({ ...f, fitMode: e.target.value })}>
          {FIT_MODES.map((m) => (
            <option key={m} value={m}>{fitNames[m]}</option>
          ))}
        </select>
      </label>
      <div className="pub-grid2">
        <NumberField label={s('裁切横向位置')} value={f.cropX} step={0.05} onChange={(cropX) => props.onChange({ ...f, cropX })} />
        <NumberField label={s('裁切纵向位置')} value={f.cropY} step={0.05} onChange={(cropY) => props.onChange({ ...f, cropY })} />
        <NumberField label={s('裁切放大')} value={f.cropZoom} step={0.1} onChange={(cropZoom) => props.onChange({ ...f, cropZoom })} />
      </div>
      <div className="pub-field">
        <span id="frame-photo-label">{s('照片')}</span>
        <ul className="pub-photos" role="listbox" aria-labelledby="frame-photo-label" data-testid="frame-photos">
          <li role="presentation">
            <button type="button" role="option" aria-selected={f.assetId === null} onClick={() => choose(null)}>
              <span className="pub-photo-blank" />
              <span className="pub-photo-name">{s('不放照片')}</span>
            </button>
          </li>
          {options}
        </ul>
      </div>
    </section>
  );
}

export function TextInspector(props: { text: TextState; onChange: (t: TextState) => void; onDelete: () => void }) {
  const { t } = useApp();
  const s = t.sentence;
  const v = props.text;
  const alignNames: Record<Align, string> = { left: s('左对齐'), center: s('居中'), right: s('右对齐') };
  return (
    <section className="pub-inspector" data-testid="text-inspector">
      <h3>{s('文字框')}</h3>
      <label className="pub-field">
        <span>{s('图注')}</span>
        <textarea value={v.text} maxLength={300} rows={3} data-testid="text-caption" onChange={(e) => props.onChange({ ...v, text: e.target.value })} />
      </label>
      <div className="pub-grid2">
        <NumberField label={s('字号（磅）')} value={v.sizePt} step={1} onChange={(sizePt) => props.onChange({ ...v, sizePt })} />
        <label className="pub-field">
          <span>{s('对齐')}</span>
          <select value={v.align} onChange={(e) => props.onChange({ ...v, align: e.target.value as Align })}>
            {ALIGNS.map((a) => (
              <option key={a} value={a}>{alignNames[a]}</option>
            ))}
          </select>
        </label>
      </div>
      <BoxFields value={v} onChange={props.onChange} />
      <button className="danger" onClick={props.onDelete}>{s('删除文字')}</button>
    </section>
  );
}

export function PageInspector(props: { page: PageUpdate; onChange: (p: PageUpdate) => void }) {
  const { t } = useApp();
  const s = t.sentence;
  const p = props.page;
  return (
    <section className="pub-inspector" data-testid="page-inspector">
      <h3>{s('页面')}</h3>
      <div className="pub-grid2">
        <NumberField label={s('宽（毫米）')} value={p.widthMm} onChange={(widthMm) => props.onChange({ ...p, widthMm })} />
        <NumberField label={s('高（毫米）')} value={p.heightMm} onChange={(heightMm) => props.onChange({ ...p, heightMm })} />
        <NumberField label={s('边距（毫米）')} value={p.marginMm} step={0.5} onChange={(marginMm) => props.onChange({ ...p, marginMm })} />
        <NumberField label={s('出血（毫米）')} value={p.bleedMm} step={0.5} onChange={(bleedMm) => props.onChange({ ...p, bleedMm })} />
      </div>
    </section>
  );
}
