import { useState } from 'react';
import { readQuickStart, type QuickStart } from './quickStart';
import { fill } from '../i18n/dictionaries';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';

/** One sentence becomes a title, a number of photos and a goal; confirming creates the project. */
export function QuickStartDialog(props: { onClose: () => void; onCreate: (read: QuickStart) => Promise<void> }) {
  const { t } = useApp();
  const s = t.sentence;
  const [text, setText] = useState('');
  const [step, setStep] = useState<1 | 2>(1);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const read = readQuickStart(text);
  const goalShort = Array.from(read.goal).length > 100 ? `${Array.from(read.goal).slice(0, 100).join('')}…` : read.goal;

  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      await props.onCreate(read);
    } catch (e) {
      setError(describeFailure(e, t));
      setBusy(false);
    }
  };

  return (
    <Modal title={s('快速开始')} onClose={props.onClose} testId="quick-start">
      {step === 1 ? (
        <div className="form">
          <textarea
            value={text}
            maxLength={1500}
            rows={4}
            autoFocus
            placeholder={s('夏日家庭摄影集，选出 20 张，突出自然互动。')}
            onChange={(e) => setText(e.target.value)}
            data-testid="quick-text"
          />
          <dl className="result" data-testid="quick-reading">
            <dt>{s('标题')}</dt>
            <dd>{read.title}</dd>
            <dt>{s('数量')}</dt>
            <dd>{fill(s('{count} 张'), { count: read.count })}</dd>
            <dt>{s('目标')}</dt>
            <dd>{goalShort}</dd>
          </dl>
          <div className="form-actions">
            <button className="primary" disabled={text.trim() === ''} onClick={() => setStep(2)}>{s('下一步')}</button>
          </div>
        </div>
      ) : (
        <div className="form" data-testid="quick-confirm">
          <p>{`「${read.title}」`}</p>
          <p>{fill(s('{count} 张'), { count: read.count })}</p>
          <p className="brief">{read.goal}</p>
          {error ? <p className="error" role="alert">{error}</p> : null}
          <div className="form-actions">
            <button disabled={busy} onClick={() => setStep(1)}>{s('修改描述')}</button>
            <button className="primary" disabled={busy} onClick={() => void create()}>{s('创建项目并导入照片')}</button>
          </div>
        </div>
      )}
    </Modal>
  );
}
