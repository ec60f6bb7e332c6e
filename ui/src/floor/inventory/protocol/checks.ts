// The server's answers held against what the station asked: a batch answer
// must answer exactly the pinned request, and a progress page must continue
// the stream from the requested cursor. Either check fails as a whole, so
// nothing of a doubtful answer is stored.
import { InventoryProtocolError, type InventoryProblem } from "./errors";
import { BATCH_RESPONSE_INVALID, parseInventoryBatchResponse, parseInventoryProgressPage, PROGRESS_PAGE_INVALID } from "./parsers";
import {
  readProgressCursor,
  sameServerId,
  type InventoryBatchResponse,
  type InventoryEvent,
  type InventoryEventBatch,
  type InventoryEventOutcome,
  type InventoryProgressItem,
  type InventoryProgressPage,
} from "./records";

function failWith(message: string, path: string, problem: string): never {
  const problems: InventoryProblem[] = [{ path, message: problem }];
  throw new InventoryProtocolError(message, problems);
}

// The problem with one outcome against its event, or null.
function outcomeProblem(outcome: InventoryEventOutcome, event: InventoryEvent, deviceId: string | null): string | null {
  if (outcome.status === "applied" || outcome.status === "replay" || outcome.status === "duplicate") {
    if (event.kind === "item" && (outcome.claims.length !== 1 || outcome.claims[0]!.codeHash !== event.codeHash)) {
      return "an item event needs exactly one claim, for its own code";
    }
    if (event.kind === "old_box" && outcome.claims.length > 0) return "an old box event has no claims";
    if (outcome.status === "applied" && outcome.claimedCount === 0 && event.kind !== "old_box" && event.kind !== "repack_action") {
      return "an applied scan claims at least one code";
    }
  }
  for (const claim of outcome.claims) {
    if (claim.status !== "claimed") continue;
    // The very text the station sent: the stored receipt is held to it too.
    if (claim.winner.scannedAt !== event.scannedAt) return "a claimed winner has another scan time";
    if (deviceId !== null && !sameServerId(claim.winner.deviceId, deviceId)) return "a claimed winner is another device";
  }
  return null;
}

/**
 * The answer to a pinned batch, when it passes its own rules and answers
 * exactly that batch for this inventory; `deviceId` is the station's, when
 * known. Fails with "Invalid inventory event batch response".
 */
export function checkInventoryBatchResponse(
  value: unknown,
  request: InventoryEventBatch,
  inventoryId: string,
  deviceId: string | null,
): InventoryBatchResponse {
  const answer = parseInventoryBatchResponse(value);
  const fail = (path: string, problem: string): never => failWith(BATCH_RESPONSE_INVALID, path, problem);
  if (!sameServerId(answer.inventoryId, inventoryId)) fail("inventoryId", "another inventory");
  if (answer.snapshotId !== request.snapshotId) fail("snapshotId", "another snapshot");
  if (answer.snapshotRevision !== request.snapshotRevision) fail("snapshotRevision", "another snapshot revision");
  if (answer.batchId !== request.batchId) fail("batchId", "another batch");
  if (answer.payloadDigest !== request.payloadDigest) fail("payloadDigest", "another payload");
  if (answer.sequenceCeiling !== request.sequenceCeiling) fail("sequenceCeiling", "another sequence ceiling");
  if (answer.outcomes.length !== request.events.length) fail("outcomes", "not one outcome per event");
  const events = new Map(request.events.map((event) => [event.eventId, event]));
  const answered = new Set<string>();
  answer.outcomes.forEach((outcome, i) => {
    const event = events.get(outcome.eventId) ?? fail(`outcomes.${i}.eventId`, "not an event of the batch");
    if (answered.has(outcome.eventId)) fail(`outcomes.${i}.eventId`, "an event answered twice");
    answered.add(outcome.eventId);
    const problem = outcomeProblem(outcome, event, deviceId);
    if (problem !== null) fail(`outcomes.${i}`, problem);
  });
  return answer;
}

const itemKey = (item: Pick<InventoryProgressItem, "revision" | "id">) => ({ revision: item.revision, id: item.id });

// Whether (revision, id) a comes strictly after b.
const after = (a: { revision: number; id: string }, b: { revision: number; id: string }): boolean =>
  a.revision > b.revision || (a.revision === b.revision && a.id > b.id);

/**
 * A progress page that continues the stream of this inventory's snapshot
 * from `requestedCursor` and is not older than `minimumResultRevision`.
 * Fails with "Invalid inventory progress page".
 */
export function checkInventoryProgressPage(
  value: unknown,
  inventoryId: string,
  snapshotId: string,
  requestedCursor: string | null,
  minimumResultRevision: number,
): InventoryProgressPage {
  const page = parseInventoryProgressPage(value);
  const fail = (path: string, problem: string): never => failWith(PROGRESS_PAGE_INVALID, path, problem);
  if (!sameServerId(page.inventoryId, inventoryId)) fail("inventoryId", "another inventory");
  if (!sameServerId(page.snapshotId, snapshotId)) fail("snapshotId", "another snapshot");
  if (page.cursor !== requestedCursor) fail("cursor", "not the requested cursor");
  if (page.resultRevision < minimumResultRevision) fail("resultRevision", "older than the results already stored");
  let previous = requestedCursor === null ? null : readProgressCursor(requestedCursor);
  page.items.forEach((item, i) => {
    if (item.revision > page.resultRevision) fail(`items.${i}.revision`, "above the page's result revision");
    if ((item.kind === "claim" || item.kind === "correction") && item.winner !== null && item.winner.codeHash !== item.codeHash) {
      fail(`items.${i}.winner`, "a winner of another code");
    }
    if (previous !== null && !after(itemKey(item), previous)) fail(`items.${i}`, "not after the previous item");
    previous = itemKey(item);
  });
  const last = page.items[page.items.length - 1];
  const expectedNext = last === undefined ? null : `${last.revision}:${last.id}`;
  if (page.nextCursor !== expectedNext) fail("nextCursor", "not the last item's cursor");
  return page;
}
