import { useCallback, useEffect, useState } from 'react';
import { fill } from '../i18n/dictionaries';
import { SEVERITY_NAMES, cutNote, groupCount, groupIssues, issueSentence, pageName } from './preflight';
import { type PreflightIssue, type PreflightReport, checked, preflightReport } from './records';
import { useApp } from '../app/context';
import { SidePanel } from './PublicationPage';
import { describeFailure } from '../app/failure';

export const DEFAULT_MIN_PPI = 300;

/** The print preflight beside the page view; choosing an issue shows its frame or text box. */
export function PublicationPreflight(props: {
  projectId: string;
  publicationId: string;
  revision: number;
  onPick: (issue: PreflightIssue) => void;
  /** The name of the photo in the issue's frame, when it has one. */
  photoOf: (issue: PreflightIssue) => string | null;
  onClose: () => void;
}) {
  const { client, t } = useApp();
  const s = t.sentence;
  const [minPpi, setMinPpi] = useState(String(DEFAULT_MIN_PPI));
  const [report, setReport] = useState<PreflightReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  const run = useCallback(
    async (ppi: string) => {
      const n = Number(ppi);
      setRunning(true);
      try {
        const value = ppi.trim() === '' || !Number.isInteger(n) ? undefined : n;
        setReport(checked(preflightReport, await client.publications.preflight(props.projectId, props.publicationId, value)));
        setError(null);
      } catch (e) {
        setReport(null);
        setError(describeFailure(e, t));
      } finally {
        setRunning(false);
      }
    },
    [client, props.projectId, props.publicationId, t],
  );
  // the check runs when the panel opens and again for every new revision of the layout
  const [ppiUsed, setPpiUsed] = useState(String(DEFAULT_MIN_PPI));
  const cut = report ? cutNote(report) : null;
  useEffect(() => {
    void run(ppiUsed);
  }, [run, ppiUsed, props.revision]);

  return (
    <SidePanel title={s('印前检查')} testId="preflight" onClose={props.onClose}>
      <form
        className="pub-row"
        onSubmit={(e) => {
          e.preventDefault();
          if (minPpi === ppiUsed) void run(minPpi);
          else setPpiUsed(minPpi);
        }}
      >
        <label className="pub-field">
          <span>{s('最低分辨率（PPI）')}</span>
          <input type="number" min={72} max={1200} value={minPpi} data-testid="min-ppi" onChange={(e) => setMinPpi(e.target.value)} />
        </label>
        <button type="submit" disabled={running}>{s('重新检查')}</button>
      </form>
      {error ? <p className="error" role="alert">{error}</p> : null}
      {report ? (
        <>
          <p className="pub-counts" data-testid="preflight-counts">
            <span className="sev-blocking">{fill(s('必须处理 {count}'), { count: report.blocking })}</span>
            <span className="sev-warning">{fill(s('建议检查 {count}'), { count: report.warnings })}</span>
            <span className="sev-info">{fill(s('提示 {count}'), { count: report.infos })}</span>
          </p>
          {report.issues.length === 0 ? <p className="muted">{s('没有发现问题')}</p> : null}
          <ul className="pub-issues">
            {groupIssues(report.issues).map((group) => {
              const first = group.issues[0];
              const pickable = (issue: PreflightIssue) => issue.frameId !== null || issue.textId !== null || issue.pageNumber !== null;
              const photo = (issue: PreflightIssue) => {
                const name = props.photoOf(issue);
                return name ? ` · ${name}` : '';
              };
              if (group.issues.length === 1) {
                return (
                  <li key={group.key} data-issue-code={first.code} className={`sev-${first.severity}`}>
                    <button className="link" onClick={() => props.onPick(first)} disabled={!pickable(first)}>
                      <span className="pub-sev">{s(SEVERITY_NAMES[first.severity])}</span> {issueSentence(first, s)}{photo(first)}
                    </button>
                  </li>
                );
              }
              const counted = groupCount(group, report);
              return (
                <li key={group.key} data-issue-code={first.code} className={`sev-${first.severity}`} data-count={group.issues.length}>
                  <details>
                    <summary>
                      <span className="pub-sev">{s(SEVERITY_NAMES[first.severity])}</span> {issueSentence({ ...first, pageNumber: null }, s)}
                      <span className="pub-count"> · {fill(s(counted.text), counted.values)}</span>
                    </summary>
                    <ul>
                      {group.issues.map((issue, i) => (
                        <li key={i}>
                          <button className="link" onClick={() => props.onPick(issue)} disabled={!pickable(issue)}>
                            {issue.pageNumber === null ? s('整本') : pageName(issue.pageNumber, s)}{photo(issue)}
                          </button>
                        </li>
                      ))}
                    </ul>
                  </details>
                </li>
              );
            })}
          </ul>
          {cut ? <p className="muted" data-testid="preflight-cut">{fill(s(cut.text), cut.values)}</p> : null}
        </>
      ) : null}
    </SidePanel>
  );
}
