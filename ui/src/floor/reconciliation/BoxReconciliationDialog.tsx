// The box reconciliation dialog behind the shell's sync details: the
// counters of the chosen scope (the current shift or the whole station),
// what the station does about pending boxes, the shifts still waiting and
// the boxes that need attention. It reads everything again every 5 s while
// open; an answer for a scope no longer shown is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { keyForCode, reconciliationReasonKeys, useTexts, type Translate } from "../../foundation/texts";
import { Banner, Button, ModalDialog } from "../../foundation/widgets";
import type { StationDb } from "../../store/station-db";
import {
  readBoxReconciliationIssues,
  readBoxReconciliationSummary,
  readLastReconciledAt,
  readShiftsAwaitingReconciliation,
  type BoxReconciliationIssue,
  type BoxReconciliationSummary,
  type ShiftAwaitingReconciliation,
} from "./reads";
import { dateTimeFormat } from "../../foundation/intl";

export const RECONCILIATION_REFRESH_MS = 5_000;

export interface BoxReconciliationReads {
  summary(shiftId: string | null): Promise<BoxReconciliationSummary>;
  issues(shiftId: string | null): Promise<BoxReconciliationIssue[]>;
  shifts(): Promise<ShiftAwaitingReconciliation[]>;
  lastCheckedAt(shiftId: string | null): Promise<string | null>;
}

export function reconciliationReads(db: Pick<StationDb, "all">): BoxReconciliationReads {
  return {
    summary: (shiftId) => readBoxReconciliationSummary(db, shiftId),
    issues: (shiftId) => readBoxReconciliationIssues(db, shiftId),
    shifts: () => readShiftsAwaitingReconciliation(db),
    lastCheckedAt: (shiftId) => readLastReconciledAt(db, shiftId),
  };
}

export interface BoxReconciliationDialogProps {
  open: boolean;
  onClose: () => void;
  reads: BoxReconciliationReads;
  /** The active shift, if any: the dialog opens on it, else on the whole station. */
  currentShiftId: string | null;
  /** False while the server is unreachable. */
  serverReachable: boolean;
  /** Asks the sync engine to reconcile now; resolves once it is idle. */
  onCheckNow: () => Promise<void>;
  refreshMs?: number;
}

interface View {
  scope: string | null;
  summary: BoxReconciliationSummary;
  issues: BoxReconciliationIssue[];
  shifts: ShiftAwaitingReconciliation[];
  lastCheckedAt: string | null;
}

const COUNTERS = [
  ["localClosed", "boxReconciliation.localClosed"],
  ["delivered", "boxReconciliation.delivered"],
  ["confirmed", "boxReconciliation.confirmed"],
  ["pending", "boxReconciliation.pending"],
  ["issues", "boxReconciliation.issues"],
] as const;

function formatTime(at: string, locale: string): string {
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? at : dateTimeFormat(locale, { dateStyle: "short", timeStyle: "medium" }).format(date);
}

function reasonText(t: Translate, code: string): string {
  const key = keyForCode(reconciliationReasonKeys, code);
  return key === null ? code : t(key);
}

export function BoxReconciliationDialog(props: BoxReconciliationDialogProps) {
  if (!props.open) return null;
  return <OpenDialog {...props} />;
}

function OpenDialog({ onClose, reads, currentShiftId, serverReachable, onCheckNow, refreshMs = RECONCILIATION_REFRESH_MS }: BoxReconciliationDialogProps) {
  const { t, language } = useTexts();
  const locale = language === "ru" ? "ru-RU" : "en-US";
  const [scope, setScope] = useState<string | null>(currentShiftId);
  const [view, setView] = useState<View | null>(null);
  const [failed, setFailed] = useState(false);
  const [checking, setChecking] = useState(false);
  const shown = useRef(scope);
  shown.current = scope;
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const read = useCallback(
    async (wanted: string | null) => {
      try {
        const [summary, issues, shifts, lastCheckedAt] = await Promise.all([
          reads.summary(wanted),
          reads.issues(wanted),
          reads.shifts(),
          reads.lastCheckedAt(wanted),
        ]);
        if (!mounted.current || shown.current !== wanted) return;
        setView({ scope: wanted, summary, issues, shifts, lastCheckedAt });
        setFailed(false);
      } catch {
        if (mounted.current && shown.current === wanted) setFailed(true);
      }
    },
    [reads],
  );

  useEffect(() => {
    void read(scope);
    const timer = setInterval(() => void read(scope), refreshMs);
    return () => clearInterval(timer);
  }, [read, scope, refreshMs]);

  const checkNow = async () => {
    if (checking) return;
    setChecking(true);
    try {
      await onCheckNow();
      await read(shown.current);
    } catch {
      if (mounted.current) setFailed(true);
    } finally {
      if (mounted.current) setChecking(false);
    }
  };

  // What is shown belongs to the scope chosen; until its first answer, nothing.
  const current = view !== null && view.scope === scope ? view : null;
  const chosenShift = scope === null ? null : (current?.shifts.find((s) => s.shiftId === scope)?.label ?? scope);
  const scopeLabel = scope === null ? t("boxReconciliation.wholeDevice") : scope === currentShiftId ? t("boxReconciliation.currentShift") : chosenShift;

  return (
    <ModalDialog
      open
      title={t("boxReconciliation.title")}
      onClose={onClose}
      backLabel={t("boxReconciliation.close")}
      className="box-reconciliation"
      footer={
        <Button size="floor" onClick={() => void checkNow()} disabled={checking} data-testid="box-reconciliation-check">
          {checking ? t("boxReconciliation.checking") : t("boxReconciliation.checkNow")}
        </Button>
      }
    >
      <div className="box-reconciliation__body" style={{ display: "flex", flexDirection: "column", gap: 16, height: "100%", overflow: "auto" }}>
        <div className="box-reconciliation__scope" style={{ display: "flex", alignItems: "center", gap: 16 }}>
          <strong data-testid="box-reconciliation-scope">{scopeLabel}</strong>
          {scope !== null && (
            <Button variant="secondary" onClick={() => setScope(null)}>
              {t("boxReconciliation.allShifts")}
            </Button>
          )}
        </div>
        {failed && <Banner tone="error">{t("boxReconciliation.readError")}</Banner>}
        <dl className="station-box-reconciliation-counters" style={{ display: "grid", gridTemplateColumns: "repeat(5, 1fr)", gap: 12, margin: 0 }}>
          {COUNTERS.map(([name, key]) => (
            <div key={name} data-counter={name}>
              <dt>{t(key)}</dt>
              <dd style={{ margin: 0, font: "var(--floor-title)" }}>{current ? current.summary[name] : "—"}</dd>
            </div>
          ))}
        </dl>
        {!serverReachable ? (
          <p data-testid="box-reconciliation-note">{t("boxReconciliation.offlineRetry")}</p>
        ) : current && current.summary.pending > 0 ? (
          <p data-testid="box-reconciliation-note">{t("boxReconciliation.automaticRepair")}</p>
        ) : null}
        {current?.lastCheckedAt && (
          <p data-testid="box-reconciliation-last">{t("boxReconciliation.lastChecked", { time: formatTime(current.lastCheckedAt, locale) })}</p>
        )}
        {current && current.shifts.length > 0 && (
          <section className="box-reconciliation__shifts">
            <h3>{t("boxReconciliation.shifts")}</h3>
            <ul style={{ listStyle: "none", padding: 0, margin: 0, display: "flex", flexWrap: "wrap", gap: 8 }}>
              {current.shifts.map((s) => (
                <li key={s.shiftId}>
                  <Button variant="secondary" onClick={() => setScope(s.shiftId)} data-shift={s.shiftId} aria-pressed={s.shiftId === scope}>
                    {s.label} · {t("boxReconciliation.pending")}: {s.pending} · {t("boxReconciliation.issues")}: {s.issues}
                  </Button>
                </li>
              ))}
            </ul>
          </section>
        )}
        {current && current.issues.length > 0 && (
          <section className="box-reconciliation__issues">
            <h3>{t("boxReconciliation.issueList")}</h3>
            <ul style={{ padding: 0, margin: 0, listStyle: "none" }}>
              {current.issues.map((issue) => (
                <li key={issue.boxId} data-box={issue.boxId} style={{ display: "flex", gap: 16, padding: "8px 0", borderBottom: "1px solid var(--line)" }}>
                  <span style={{ font: "var(--mono, inherit)" }}>{issue.sscc ?? issue.boxId}</span>
                  <span>{reasonText(t, issue.reasonCode)}</span>
                  <span>
                    {issue.localItemCount} / {issue.serverItemCount ?? "—"}
                  </span>
                </li>
              ))}
            </ul>
          </section>
        )}
      </div>
    </ModalDialog>
  );
}
