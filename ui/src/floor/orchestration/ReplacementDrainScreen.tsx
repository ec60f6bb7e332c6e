// What the floor shows instead of the task list while the station is being
// replaced: what it still holds for the server, per channel, and the tasks
// it may still finish. New work cannot start from here.
import { useEffect, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { REPLACEMENT_CHANNELS, replacementChannelKeys } from "../../foundation/texts/codeKeys";
import { Banner, Button, Card } from "../../foundation/widgets";
import { StationScreen } from "../../foundation/frame";
import type { ReplacementDrain, ReplacementMeasurements } from "../../link/replacement";
import { shiftDisplayName } from "../../link/sync/shiftProgress";
import type { StationDb } from "../../store/station-db";
import { readRejoinableShifts, type ShiftSummary } from "../tasks/shiftList";
import type { FloorOrchestrator } from "./orchestrator";

export const TASK_NO_LONGER_ACTIVE = "replacement task no longer active";

export interface ReplacementDrainScreenProps {
  drain: ReplacementDrain;
  db: Pick<StationDb, "all">;
  floor: FloorOrchestrator;
  offlineGrantNotice: string | null;
  onConflicts?: () => void;
  onSetup: () => void;
  /** Wraps the floor's entry lease so that the root hears of the entry. */
  acquireShiftEntry: () => ReturnType<FloorOrchestrator["acquireShiftEntry"]>;
  log?: (message: string, error?: unknown) => void;
}

function countOf(m: ReplacementMeasurements, channel: (typeof REPLACEMENT_CHANNELS)[number]) {
  if (channel === "conflicts") return m.conflicts;
  if (channel === "unknownPrints") return m.unknownPrints;
  return m.pending[channel];
}

/** The resumable shifts that are also among the measured active tasks. */
export function resumableShifts(drain: ReplacementDrain): string[] {
  const active = drain.measurements?.activeTasks ?? [];
  return drain.resumeTasks
    .filter((t) => t.kind === "shift" && active.some((a) => a.kind === "shift" && a.taskId === t.taskId))
    .map((t) => t.taskId);
}

export function ReplacementDrainScreen(props: ReplacementDrainScreenProps) {
  const { t, language } = useTexts();
  const { drain } = props;
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const waiting = drain.targetWaitingUntil !== undefined;
  const title = t(waiting ? "replacement.waitingTitle" : "replacement.title");
  const resumable = resumableShifts(drain);
  const resumableKey = resumable.join(",");

  // The buttons name each shift as the task list does; until the mirror is
  // read, or for a shift it lacks, by its id.
  const [shifts, setShifts] = useState<ReadonlyMap<string, ShiftSummary>>(new Map());
  useEffect(() => {
    if (resumableKey === "") return;
    let live = true;
    readRejoinableShifts(props.db)
      .then((rows) => {
        if (live) setShifts(new Map(rows.map((row) => [row.id, row])));
      })
      .catch((err: unknown) => props.log?.("station: the shifts to resume during device replacement could not be read", err));
    return () => {
      live = false;
    };
  }, [props.db, resumableKey]);

  const resume = async (shiftId: string) => {
    setNotice(null);
    let lease;
    try {
      lease = props.acquireShiftEntry();
    } catch {
      setNotice(t("replacement.resumeFailed"));
      return;
    }
    setBusy(true);
    try {
      const shift = (await readRejoinableShifts(props.db)).find((s) => s.id === shiftId && s.status === "active");
      if (!shift) throw new Error(TASK_NO_LONGER_ACTIVE);
      await props.floor.enterShift(shift, lease, { offline: true });
    } catch (err) {
      props.log?.("station: resuming a shift during device replacement failed", err);
      setNotice(t("replacement.resumeFailed"));
    } finally {
      lease.release();
      setBusy(false);
    }
  };

  return (
    <StationScreen className="replacement-drain" title={title}>
      <Card>
        <p>
          {waiting
            ? t("replacement.waitingHint", { time: new Date(drain.targetWaitingUntil!).toLocaleString(language) })
            : t("replacement.hint")}
        </p>
        {drain.reportFailed ? <Banner tone="warn">{t("replacement.retrying")}</Banner> : null}
        {drain.measurements ? (
          <dl className="replacement-drain__counters" aria-label={t("replacement.counters")}>
            {REPLACEMENT_CHANNELS.map((channel) => {
              const value = countOf(drain.measurements!, channel);
              return (
                <div key={channel} className="replacement-drain__counter" data-channel={channel}>
                  <dt>{t(replacementChannelKeys[channel])}</dt>
                  <dd>{value === "unsupported" ? t("replacement.unsupported") : value}</dd>
                </div>
              );
            })}
          </dl>
        ) : null}
        {props.offlineGrantNotice ? <Banner tone="info">{props.offlineGrantNotice}</Banner> : null}
        {notice ? <Banner tone="error">{notice}</Banner> : null}
        <div className="replacement-drain__actions">
          {resumable.map((id) => (
            <Button key={id} size="floor" disabled={busy} loading={busy} onClick={() => void resume(id)}>
              {t("replacement.resume", { id: shiftDisplayName(shifts.get(id), id) ?? id })}
            </Button>
          ))}
          {props.onConflicts ? (
            <Button variant="secondary" size="floor" onClick={props.onConflicts}>
              {t("replacement.conflicts")}
            </Button>
          ) : null}
          <Button variant="secondary" size="floor" onClick={props.onSetup}>
            {t("replacement.setup")}
          </Button>
        </div>
      </Card>
    </StationScreen>
  );
}
