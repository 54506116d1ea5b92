import { useCallback, useEffect, useState } from 'react';
import type { PhotoView } from '../api/client';
import { useApp } from '../app/context';

/** The sentence for a preview check or repair outcome; an outcome without one is shown as it is. */
export const OUTCOME_SENTENCES: Readonly<Record<string, string>> = {
  healthy: '这张的本地预览现在读得出来，不用重算。',
  needs_repair: '这张的本地预览现在读不出来，可以只读原图重算。',
  cache_path_suspicious: '本地缓存位置对不上，先不覆盖任何文件',
  original_changed: '原图内容已和库里记录的不一致，这里不替它决定，请在照片上确认更新',
  original_missing: '原图不在这台机器上，要先重新定位这张照片',
  original_unreadable: '原图现在也读不出来，暂时修不了这张',
  repaired: '已按原图重新算出本地预览，下次让 AI 看这张就能送上',
};
export const STEP_FAILED = '这一步没能完成，本地文件没有改动';

/**
 * Checks the photo's local preview, and rebuilds it from the original when it cannot be read.
 * `brokenImage` is set when the preview failed to load: the check then runs by itself.
 * Its user keys it by photo, so a check still running when the focus moves shows nowhere.
 */
export function PreviewCheck(props: { projectId: string; photo: PhotoView; busy: boolean; brokenImage: boolean }) {
  const { client, t } = useApp();
  const [check, setCheck] = useState<string | null>(null);
  const [repair, setRepair] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const { projectId } = props;
  const photoId = props.photo.id;

  const runCheck = useCallback(async () => {
    setRunning(true);
    try {
      setCheck((await client.projects.inspectPreview(projectId, photoId)).outcome);
    } catch {
      setCheck('failed');
    } finally {
      setRunning(false);
    }
  }, [client, projectId, photoId]);

  const runRepair = async () => {
    setRunning(true);
    try {
      const results = await client.projects.repairPreviews(projectId, [photoId]);
      setRepair(results[0]?.outcome ?? 'failed');
    } catch {
      setRepair('failed');
    }
    await runCheck();
  };

  useEffect(() => {
    if (props.brokenImage) void runCheck();
  }, [props.brokenImage, runCheck]);

  const say = (outcome: string) => t.sentence(outcome === 'failed' ? STEP_FAILED : (OUTCOME_SENTENCES[outcome] ?? outcome));
  const disabled = props.busy || running;
  return (
    <div className="preview-check">
      <p className="hint">{t.sentence('AI 看的是这张图算出来的本地预览。对不上时可以就地检查并重新算一次，原图不动。')}</p>
      <button disabled={disabled} onClick={() => void runCheck()}>
        {t.sentence('检查这张的本地文件')}
      </button>
      {check ? <p className="result" data-testid="preview-check">{say(check)}</p> : null}
      {check === null || check === 'needs_repair' ? (
        <button disabled={disabled} onClick={() => void runRepair()}>
          {t.sentence('修复本地预览')}
        </button>
      ) : null}
      {repair ? <p className="result">{say(repair)}</p> : null}
    </div>
  );
}
