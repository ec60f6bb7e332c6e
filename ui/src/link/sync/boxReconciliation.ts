// The box reconciliation call of the sync engine: the boxes due a check go
// to the server, and its results are applied under a commit lease through
// the evidence owner transaction, so a retired credential writes nothing.
import { applyBoxReconciliationResults, reconcileBoxes } from "../reconciliation/reconcile";
import {
  RECONCILIATION_LIMIT_MAX,
  RECONCILIATION_STATUSES,
  wireItem,
  type BoxReconciliationResult,
  type ReconciliationWriteDb,
} from "../reconciliation/records";
import type { StationApiClient } from "../api";
import type { StationDb } from "../../store/station-db";

export const BOX_RECONCILIATION_PATH = "/station/boxes/reconciliation";
export const BOX_RECONCILIATION_ANSWER_SHAPE_ERROR = "station: unexpected /station/boxes/reconciliation response shape";
/** Pending boxes with a discrepancy are asked about again once their last answer is this old. */
export const BOX_RECHECK_AFTER_MS = 120_000;
// A reason is a short code the station shows and keeps; a longer text is
// cut to this many UTF-16 code units (a surrogate pair is never split), so
// that one long member neither refuses the whole answer nor grows the store.
export const REASON_MAX_LENGTH = 200;

function keptReason(reason: string): string {
  if (reason.length <= REASON_MAX_LENGTH) return reason;
  const cut = reason.slice(0, REASON_MAX_LENGTH);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

export interface BoxReconciliationAnswer {
  results: BoxReconciliationResult[];
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const RESULT_KEYS = ["boxId", "status", "reasonCode", "serverItemCount"];

function resultOf(v: unknown): BoxReconciliationResult | null {
  if (!isRecord(v)) return null;
  const keys = Object.keys(v);
  if (keys.length !== RESULT_KEYS.length || !RESULT_KEYS.every((k) => keys.includes(k))) return null;
  const { boxId, status, reasonCode, serverItemCount } = v;
  if (typeof boxId !== "string" || boxId === "") return null;
  if (typeof status !== "string" || !(RECONCILIATION_STATUSES as readonly string[]).includes(status)) return null;
  if (typeof reasonCode !== "string") return null;
  if (serverItemCount !== null && !(Number.isSafeInteger(serverItemCount) && (serverItemCount as number) >= 0)) return null;
  return { boxId, status: status as BoxReconciliationResult["status"], reasonCode: keptReason(reasonCode), serverItemCount: serverItemCount as number | null };
}

/** The strict answer: `results` and nothing else, each result exactly its four members. */
export function checkBoxReconciliationAnswer(v: unknown): BoxReconciliationAnswer {
  if (!isRecord(v) || Object.keys(v).length !== 1 || !Array.isArray(v.results) || v.results.length > RECONCILIATION_LIMIT_MAX) {
    throw new Error(BOX_RECONCILIATION_ANSWER_SHAPE_ERROR);
  }
  const results: BoxReconciliationResult[] = [];
  for (const entry of v.results) {
    const result = resultOf(entry);
    if (result === null) throw new Error(BOX_RECONCILIATION_ANSWER_SHAPE_ERROR);
    results.push(result);
  }
  return { results };
}

export interface BoxReconciliationCallInputs {
  db: Pick<StationDb, "all">;
  client: Pick<StationApiClient, "post">;
  now: () => number;
  /** False once the run was interrupted or the generation sealed: nothing more is written. */
  ok: () => boolean;
  /** Runs the write under a commit lease with the owner transaction; fails when no lease can be taken. */
  write: (apply: (tx: ReconciliationWriteDb) => Promise<void>) => Promise<void>;
}

/** One pass; answers whether another should follow soon (a replay was asked for, or the batch was full). */
export async function runBoxReconciliationCall(inputs: BoxReconciliationCallInputs): Promise<{ again: boolean }> {
  const now = inputs.now();
  const items = await reconcileBoxes(inputs.db, {
    limit: RECONCILIATION_LIMIT_MAX,
    recheckBefore: new Date(now - BOX_RECHECK_AFTER_MS).toISOString(),
  });
  if (items.length === 0 || !inputs.ok()) return { again: false };
  const answer = checkBoxReconciliationAnswer(await inputs.client.post(BOX_RECONCILIATION_PATH, { boxes: items.map(wireItem) }));
  if (!inputs.ok()) return { again: false };
  await inputs.write((tx) => applyBoxReconciliationResults(tx, items, answer.results, { now: () => new Date(inputs.now()).toISOString() }));
  const again = answer.results.some((r) => r.status === "replay_required") || items.length === RECONCILIATION_LIMIT_MAX;
  return { again };
}
