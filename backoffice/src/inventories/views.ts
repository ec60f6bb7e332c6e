// What the server holds of an inventory, for a test's assertions, and what
// a person at the demo can scan for it.
import { byProgressOrder, inventoryById, progressWire, runOf, type Ledger } from "./ledger.js";

/** What the server holds of an inventory, for assertions. */
export function view(ledger: Ledger, inventoryId: string) {
  const inv = inventoryById(ledger, inventoryId);
  const run = runOf(ledger, inv.id);
  return {
    status: inv.status,
    snapshots: inv.snapshots.map((s) => ({ id: s.id, fixedAt: s.fixedAt, codeCount: s.codes.length })),
    resultRevision: run.revision,
    results: [...run.results.values()].map((r) => ({ ...r, winner: { ...r.winner } })),
    events: run.received.map((r) => ({ ...r })),
    batches: [...run.batches.entries()].map(([batchId, b]) => ({ batchId, deviceId: b.deviceId, payloadDigest: b.digest, events: b.outcomes.length })),
    progress: [...run.progress].sort(byProgressOrder).map(progressWire),
    joins: run.joins.map((j) => ({ ...j })),
    leaves: [...run.leaves.values()].map((l) => ({ ...l })),
    boxes: [...run.boxes.values()].map((b) => ({ ...b, items: b.items.map((i) => ({ ...i })) })),
    evidence: [...run.evidence.entries()].map(([key, e]) => ({
      route: key.slice(0, key.indexOf("|")),
      batchId: key.slice(key.indexOf("|") + 1),
      deviceId: e.deviceId,
      eventGrants: { ...e.eventGrants },
      receipt: e.receipt,
    })),
    ssccBlocks: Object.fromEntries([...run.blocks.entries()].map(([d, bs]) => [d, bs.map((b) => ({ ...b }))])),
  };
}

/**
 * What a person at the demo can scan for an inventory found by its number,
 * from its snapshot in force: the expected, unprotected codes outside old
 * boxes and the old boxes with such codes, both of one
 * production date the station can count them on. A check counts on the
 * station's active date, which starts as the task's first date: its codes
 * and boxes are of that date. A repack box takes its old box's date: every
 * old box whose codes share one date is listed, with those codes.
 */
export function scanList(ledger: Ledger, number: string) {
  const inv = [...ledger.state.inventories.values()].find((i) => i.number === number);
  if (!inv) throw new Error(`no inventory numbered ${number.slice(0, 64)}`);
  const snapshot = inv.snapshots.at(-1);
  const countable = (snapshot?.codes ?? []).filter((c) => c.expected && !c.protected && c.sourceProductionDate !== null);
  const firstDate = inv.productionDateFrom;
  const byBox = new Map<string, typeof countable>();
  const loose: string[] = [];
  for (const c of countable) {
    if (c.parentSscc === null) {
      if (c.sourceProductionDate === firstDate) loose.push(c.canonicalRaw);
    } else byBox.set(c.parentSscc, [...(byBox.get(c.parentSscc) ?? []), c]);
  }
  const boxes = [...byBox.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([sscc, codes]) => ({ sscc, dates: new Set(codes.map((c) => c.sourceProductionDate)), codes: codes.map((c) => c.canonicalRaw) }))
    .filter((b) => b.dates.size === 1 && (inv.mode === "repack" || b.dates.has(firstDate)))
    .map((b) => ({ sscc: b.sscc, productionDate: [...b.dates][0]!, codes: b.codes }));
  return {
    inventoryId: inv.id,
    number: inv.number,
    mode: inv.mode,
    barcode: inv.barcode,
    snapshotId: snapshot?.id ?? null,
    productionDate: firstDate,
    codes: inv.mode === "check" ? loose : [],
    boxes,
  };
}
