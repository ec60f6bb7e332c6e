// The exceptions of the work screen: choose an action, then (for closed
// boxes and pallets) the target, a reason and the confirmation; the action
// runs as a job of the screen's queue and ends in its result.
import { useEffect, useState, useSyncExternalStore } from "react";
import { parseSsccInput } from "../../devices/codes";
import { useTexts } from "../../foundation/texts";
import { Banner, Button, ModalDialog, NumericKeypad, Pagination } from "../../foundation/widgets";
import type { StationDb } from "../../store/station-db";
import { closedBoxByScan, closedBoxesByTail, readClosedBoxes, readClosedPallets, type ClosedBox, type ClosedPallet } from "../boxes";
import { ClearBoxDialog, groupedSscc } from "../boxes/dialogs/BoxDialogs";
import { ExceptionReasonDialog, type ExceptionAction } from "../boxes/dialogs/ExceptionReasonDialog";
import type { WorkSession } from "./workSessionApi";

const PAGE_SIZE = 4;
const TAIL_MAX = 18;

type Stage =
  | { kind: "action" }
  | { kind: "target"; action: "boxReprint" | "boxDisassemble" }
  | { kind: "palletTarget"; action: "palletReprint" | "palletDisassemble" }
  | { kind: "palletActions" }
  | { kind: "reason"; action: ExceptionAction; targetId: string }
  | { kind: "clear" }
  | { kind: "applying" }
  | { kind: "result"; ok: boolean };

export interface ExceptionFlowProps {
  session: WorkSession;
  db: StationDb;
  shiftId: string;
  terminalId: string | null;
  hasPallets: boolean;
  log?(message: string, error?: unknown): void;
}

export function ExceptionFlow({ session, db, shiftId, terminalId, hasPallets, log }: ExceptionFlowProps) {
  const { t } = useTexts();
  const s = useSyncExternalStore(session.subscribe, session.snapshot, session.snapshot);
  const work = session.boxWork!;
  const report = log ?? ((m: string, e?: unknown) => console.error(m, e));
  const [stage, setStage] = useState<Stage>({ kind: "action" });
  const [history, setHistory] = useState<Stage[]>([]);
  const [boxes, setBoxes] = useState<ClosedBox[]>([]);
  const [pallets, setPallets] = useState<ClosedPallet[]>([]);

  useEffect(() => {
    readClosedBoxes(db, shiftId, terminalId).then(setBoxes, (e: unknown) => report("station: failed to list closed boxes", e));
    if (hasPallets) readClosedPallets(db, shiftId, terminalId).then(setPallets, (e: unknown) => report("station: failed to list closed pallets", e));
    return () => session.setScanTarget(null);
  }, [db, shiftId, terminalId, hasPallets]);

  const go = (next: Stage) => {
    setHistory((h) => [...h, stage]);
    setStage(next);
  };
  const back = () => {
    const previous = history.at(-1);
    if (!previous) return session.closeDialog();
    setHistory((h) => h.slice(0, -1));
    setStage(previous);
  };
  const close = () => session.closeDialog();

  const apply = (action: () => Promise<unknown>, failure: string) => {
    setStage({ kind: "applying" });
    action().then(
      (outcome) => {
        const failed = typeof outcome === "object" && outcome !== null && (outcome as { kind?: string }).kind === "failed";
        setHistory([]);
        setStage({ kind: "result", ok: !failed });
      },
      (error: unknown) => {
        report(failure, error);
        setHistory([]);
        setStage({ kind: "result", ok: false });
      },
    );
  };

  const open = s.box?.openBox ?? null;

  if (stage.kind === "reason") {
    const { action, targetId } = stage;
    const run = (reason: string) => {
      if (action === "boxReprint") apply(() => work.reprintBox(targetId, reason), "station: box exception action failed");
      else if (action === "boxDisassemble") apply(() => work.disassembleBox(targetId, reason), "station: box exception action failed");
      else if (action === "palletReprint") apply(() => work.reprintPallet(targetId, reason), "station: pallet exception action failed");
      else apply(() => work.disassemblePallet(targetId, reason), "station: pallet exception action failed");
    };
    return <ExceptionReasonDialog action={action} busy={false} onConfirm={run} onCancel={back} />;
  }
  if (stage.kind === "clear") {
    return <ClearBoxDialog onCancel={back} onConfirm={() => apply(() => session.clearBox(), "station: box exception action failed")} />;
  }

  let title: string = t("box.chooseAction");
  let body: React.ReactNode = null;
  switch (stage.kind) {
    case "action": {
      const closedAny = boxes.length > 0;
      body = (
        <div className="work-exceptions__actions" data-testid="exception-actions">
          <Button variant="secondary" size="floor" disabled={!s.canUndo} onClick={() => apply(() => session.undoLastScan(), "station: box exception action failed")}>
            {t("box.undoLastScan")}
          </Button>
          <small>{t("box.actionHints.undo")}</small>
          <Button variant="secondary" size="floor" disabled={!open || open.itemCount === 0} onClick={() => go({ kind: "clear" })}>
            {t("box.clear")}
          </Button>
          <Button variant="secondary" size="floor" disabled={!closedAny} onClick={() => go({ kind: "target", action: "boxReprint" })}>
            {t("box.reprintAction")}
          </Button>
          <Button variant="secondary" size="floor" disabled={!closedAny} onClick={() => go({ kind: "target", action: "boxDisassemble" })}>
            {t("box.disassembleAction")}
          </Button>
          {hasPallets && (
            <Button variant="secondary" size="floor" onClick={() => go({ kind: "palletActions" })}>
              {t("pallet.exceptionsAction")}
            </Button>
          )}
        </div>
      );
      break;
    }
    case "target":
      title = t("box.selectTarget");
      body = (
        <BoxTarget
          boxes={boxes}
          session={session}
          onChosen={(box) => {
            session.setScanTarget(null);
            go({ kind: "reason", action: stage.action, targetId: box.boxId });
          }}
        />
      );
      break;
    case "palletActions": {
      const none = pallets.length === 0;
      const choose = (action: "palletReprint" | "palletDisassemble") =>
        pallets.length === 1 ? go({ kind: "reason", action, targetId: pallets[0]!.palletId }) : go({ kind: "palletTarget", action });
      body = (
        <div className="work-exceptions__actions">
          <Button variant="secondary" size="floor" disabled={none} onClick={() => choose("palletReprint")}>
            {t("pallet.reprintAction")}
          </Button>
          <Button variant="secondary" size="floor" disabled={none} onClick={() => choose("palletDisassemble")}>
            {t("pallet.disassembleAction")}
          </Button>
          {none && <p>{t("pallet.noPallets")}</p>}
        </div>
      );
      break;
    }
    case "palletTarget":
      title = t("pallet.selectTarget");
      body = (
        <ul className="work-exceptions__list">
          {pallets.map((p) => (
            <li key={p.palletId}>
              <Button variant="secondary" size="floor" onClick={() => go({ kind: "reason", action: stage.action, targetId: p.palletId })}>
                SSCC {groupedSscc(p.sscc)} · {t("pallet.boxCount", { count: p.boxCount })}
              </Button>
            </li>
          ))}
        </ul>
      );
      break;
    case "applying":
      title = t("box.applying");
      body = <p role="status">{t("box.applying")}</p>;
      break;
    case "result":
      title = stage.ok ? t("box.actionSucceeded") : t("box.actionFailed");
      body = stage.ok ? (
        <Button size="floor" onClick={close}>
          {t("work.backToWork")}
        </Button>
      ) : (
        <Button size="floor" onClick={() => setStage({ kind: "action" })}>
          {t("box.chooseAnotherAction")}
        </Button>
      );
      break;
  }
  return (
    <ModalDialog
      open
      title={title}
      onClose={stage.kind === "result" || stage.kind === "action" ? close : back}
      backLabel={t("box.back")}
      backDisabled={stage.kind === "applying"}
      className="work-exceptions"
    >
      <div data-testid="exception-flow" data-stage={stage.kind}>
        {body}
      </div>
    </ModalDialog>
  );
}

function BoxTarget({ boxes, session, onChosen }: { boxes: ClosedBox[]; session: WorkSession; onChosen(box: ClosedBox): void }) {
  const { t } = useTexts();
  const [tail, setTail] = useState("");
  const [page, setPage] = useState(1);
  const [problem, setProblem] = useState<"notSscc" | "notFound" | null>(null);

  // While the list is up a scanned box label chooses the box.
  useEffect(() => {
    session.setScanTarget((raw) => {
      if (parseSsccInput(raw) === null) return setProblem("notSscc");
      const box = closedBoxByScan(boxes, raw);
      if (!box) return setProblem("notFound");
      setProblem(null);
      onChosen(box);
    });
    return () => session.setScanTarget(null);
  }, [boxes, session, onChosen]);

  const matched = closedBoxesByTail(boxes, tail);
  const pageCount = Math.max(1, Math.ceil(matched.length / PAGE_SIZE));
  const current = Math.min(page, pageCount);
  const shown = matched.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);
  return (
    <div data-testid="exception-target">
      <p>{t("box.scanTargetHint")}</p>
      {problem && <Banner tone="error">{problem === "notSscc" ? t("box.printNotSscc") : t("box.scanTargetNotFound")}</Banner>}
      <NumericKeypad
        value={tail}
        onChange={(v) => {
          setTail(v);
          setPage(1);
        }}
        maxLength={TAIL_MAX}
        ariaLabel={t("box.searchTailGroup")}
        backspaceLabel={t("box.searchBackspace")}
        clearLabel={t("box.searchClear")}
      />
      {tail !== "" && <p>{t("box.foundOf", { matched: matched.length, total: boxes.length })}</p>}
      {tail !== "" && matched.length === 0 ? (
        <p>{t("box.noTailMatches")}</p>
      ) : (
        <ul className="work-exceptions__list">
          {shown.map((box) => (
            <li key={box.boxId}>
              <Button variant="secondary" size="floor" onClick={() => onChosen(box)} data-sscc={box.sscc}>
                {highlightTail(groupedSscc(box.sscc), box.sscc, tail)} · {t("box.closedItems", { count: box.itemCount })}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {pageCount > 1 && (
        <Pagination
          page={current}
          pageCount={pageCount}
          onPageChange={setPage}
          ariaLabel={t("box.pagination")}
          previousLabel={t("box.previousPage")}
          nextLabel={t("box.nextPage")}
          pageLabel={(p, n) => t("box.page", { page: p, pageCount: n })}
        />
      )}
    </div>
  );
}

// The grouped number with its typed tail marked.
function highlightTail(grouped: string, sscc: string, tail: string) {
  if (tail === "" || !sscc.endsWith(tail)) return grouped;
  // Walk back over the grouped form until the tail's digits are covered.
  let digits = 0;
  let cut = grouped.length;
  while (cut > 0 && digits < tail.length) {
    cut--;
    if (grouped[cut] !== " ") digits++;
  }
  return (
    <>
      {grouped.slice(0, cut)}
      <mark>{grouped.slice(cut)}</mark>
    </>
  );
}
