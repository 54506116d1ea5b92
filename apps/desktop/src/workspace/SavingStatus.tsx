import { memo, useCallback, useSyncExternalStore } from 'react';
import { useApp } from '../app/context';
import { savingLabel } from './pending';

/**
 * The status bar's word on a project's photo edits kept until the core answers them: how many, and
 * what the oldest, the one being saved now, changes. It follows the kept edits by itself, so an
 * answer shows here at once, before the workspace has drawn the view the answer made.
 */
export const SavingStatus = memo(function SavingStatus(props: { projectId: string; nameOf: (photoId: string) => string | undefined }) {
  const { client, t } = useApp();
  const subscribe = useCallback((changed: () => void) => client.edits.subscribe(changed), [client]);
  const kept = useSyncExternalStore(subscribe, () => client.edits.kept(props.projectId));
  if (kept.length === 0) return null;
  return (
    <>
      <span className="saving" data-testid="saving">{t('workspace.saving', { count: kept.length })}</span>
      <span className="saving-now" data-testid="saving-now">{savingLabel(kept[0].command, props.nameOf, t, kept[0].photoName)}</span>
    </>
  );
});
