// The box work as a production work session runs it: its deps made from
// the session's, the label templates parsed from the shift's reference
// (again when a fresh bundle brings one), and the open box the scan
// processor files accepted codes into.
import { containerTemplate, createBoxWork, type BoxWork, type BoxWorkDeps, type BoxWorkSnapshot } from "../boxes";
import type { ScanBox } from "../journal";
import { WORK_LOG } from "./workLog";
import type { WorkReference, WorkSessionDeps } from "./workSessionApi";

/** What the session lends the box work. */
export interface WorkBoxHooks {
  /** The station-wide accepted-key set shared with the scan processor. */
  acceptedKeys: Set<string>;
  /** Runs a job on the session's scan queue. */
  runJob<T>(job: () => Promise<T>): Promise<T>;
  dropQueuedScans(): void;
  errorTone(): void;
  journalChanged(): void;
  containersChanged(): void;
  /** An accepted code went into this box. */
  scannedInto(boxId: string): void;
  log(message: string, error?: unknown): void;
}

export interface WorkBoxes {
  /** Null in shifts without boxes. */
  readonly boxWork: BoxWork | null;
  readonly scanBox: ScanBox;
  /** The templates, capacities and label values of a fresh reference. */
  updateReference(reference: WorkReference): void;
}

const noBox: ScanBox = { openBoxId: () => null, rememberLastScan: () => undefined, refresh: async () => undefined };

/** A work screen's print is held while a box label needs the operator. */
export function boxPrintBlocks(box: BoxWorkSnapshot): boolean {
  return box.notice !== null && (box.notice.kind === "boxPrintFailed" || box.notice.kind === "boxResultNotSaved" || box.notice.kind === "verify");
}

export function createWorkBoxes(deps: WorkSessionDeps, hooks: WorkBoxHooks): WorkBoxes {
  const { log } = hooks;
  const template = (spec: unknown, failure: string) => {
    const parsed = containerTemplate(spec);
    if (parsed === null && spec !== null && spec !== undefined) log(failure);
    return parsed;
  };
  const boxTemplate = (reference: Pick<WorkReference, "record">) => template(reference.record?.boxLabelTemplateSpec, WORK_LOG.boxTemplateFailed);
  const palletTemplate = (reference: Pick<WorkReference, "record" | "palletBoxCapacity">) =>
    reference.palletBoxCapacity === null ? null : template(reference.record?.palletLabelTemplateSpec, WORK_LOG.palletTemplateFailed);

  // The box work reads these at each use; `updateReference` changes them.
  const boxDeps: BoxWorkDeps | null =
    deps.issuerPrefix === null
      ? null
      : {
          db: deps.db,
          shiftId: deps.shiftId,
          terminalId: deps.terminalId,
          issuerPrefix: deps.issuerPrefix,
          boxCapacity: deps.boxCapacity,
          palletBoxCapacity: deps.palletBoxCapacity,
          shift: deps.context,
          boxTemplate: boxTemplate(deps),
          palletTemplate: palletTemplate(deps),
          printing: deps.printing,
          grants: deps.grants ?? null,
          verificationRequired: deps.verificationRequired,
          currentOperatorId: deps.currentOperatorId,
          acceptedKeys: hooks.acceptedKeys,
          dropQueuedScans: hooks.dropQueuedScans,
          nudgeTopUp: () => deps.onBoxClosed?.(),
          errorTone: hooks.errorTone,
          journalChanged: hooks.journalChanged,
          containersChanged: hooks.containersChanged,
          now: deps.now,
          newId: deps.newId,
          log,
        };
  const boxWork = boxDeps === null ? null : createBoxWork(boxDeps, hooks.runJob);

  const scanBox: ScanBox = boxWork
    ? {
        openBoxId: () => boxWork.scanBox.openBoxId(),
        rememberLastScan: (scan) => {
          hooks.scannedInto(scan.boxId);
          boxWork.scanBox.rememberLastScan(scan);
        },
        refresh: async () => {
          try {
            await boxWork.scanBox.refresh();
          } catch (error) {
            log(WORK_LOG.boxRefreshFailed, error);
          }
        },
      }
    : noBox;

  return {
    boxWork,
    scanBox,
    updateReference(reference) {
      if (boxDeps === null) return;
      boxDeps.shift = reference.context;
      boxDeps.boxCapacity = reference.boxCapacity;
      boxDeps.palletBoxCapacity = reference.palletBoxCapacity;
      boxDeps.boxTemplate = boxTemplate(reference);
      boxDeps.palletTemplate = palletTemplate(reference);
    },
  };
}
