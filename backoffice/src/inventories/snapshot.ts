// The snapshot in force as a device downloads it: its manifest (a repack's
// with the device's own SSCC block), its code pages by ascending hash, and
// the scope a task grant freezes of it.
import type { Reply } from "../http.js";
import type { Device, Inventory, InventorySnapshot } from "../state.js";
import { INVENTORY_LIMITS, combinedDigest, contentDigest, pageDigest, type InventorySnapshotCode } from "../inventoryRecords.js";
import { blocksOf, blockWire } from "./blocks.js";
import { currentSnapshot, findInventory, inventoryOfDevice, runOf, type Ledger } from "./ledger.js";
import { bad, HEX64, pageLimit, type Json } from "./requests.js";

interface SnapshotFacts {
  codes: readonly InventorySnapshotCode[];
  contentDigest: string;
  codeCount: number;
  combinedDigest: string;
}

const snapshotFacts = new WeakMap<InventorySnapshot, SnapshotFacts>();

// A fixed snapshot never changes, so its digests are taken once: a
// download of 20,000 codes asks for them a hundred times.
function factsOf(inv: Inventory, snapshot: InventorySnapshot): SnapshotFacts {
  const known = snapshotFacts.get(snapshot);
  if (known && known.codes === snapshot.codes && known.codeCount === snapshot.codes.length) return known;
  const digest = contentDigest(snapshot.codes);
  const codeCount = snapshot.codes.length;
  const facts = {
    codes: snapshot.codes,
    contentDigest: digest,
    codeCount,
    combinedDigest: combinedDigest({ inventoryId: inv.id, snapshotId: snapshot.id, snapshotFixedAt: snapshot.fixedAt, contentDigest: digest, codeCount }),
  };
  snapshotFacts.set(snapshot, facts);
  return facts;
}

export function nonEmpty(v: string | null | undefined): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

/** The manifest of the snapshot in force as this device gets it (a repack's with the device's own SSCC block). */
export function manifestFor(ledger: Ledger, inv: Inventory, deviceId: string): Json {
  const snapshot = currentSnapshot(inv);
  const product = ledger.state.products.get(inv.productId);
  const facts = factsOf(inv, snapshot);
  const repack = inv.mode === "repack";
  const template = repack && inv.boxLabelTemplateId ? ledger.state.labelTemplates.get(inv.boxLabelTemplateId) : undefined;
  const blocks = repack ? blocksOf(ledger, inv, deviceId) : [];
  const live = blocks.find((b) => !b.revoked);
  const revoked = blocks.filter((b) => b.revoked);
  return {
    inventoryId: inv.id,
    snapshotId: snapshot.id,
    productId: inv.productId,
    lineId: inv.lineId,
    inventoryNumber: inv.number,
    productName: product?.name ?? "",
    lineName: ledger.state.lines.get(inv.lineId)?.name ?? "",
    snapshotRevision: 1,
    snapshotFixedAt: snapshot.fixedAt,
    combinedDigest: facts.combinedDigest,
    contentDigest: facts.contentDigest,
    codeCount: facts.codeCount,
    productPrintName: nonEmpty(product?.printName),
    egaisCode: nonEmpty(product?.egaisCode),
    shelfLifeDays: Number.isSafeInteger(product?.shelfLifeDays) && product!.shelfLifeDays! > 0 ? product!.shelfLifeDays! : null,
    gtin14: product?.gtin14 ?? "",
    boxCapacity: inv.boxCapacity ?? product?.boxCapacity ?? 1,
    mode: inv.mode,
    productionDateFrom: inv.productionDateFrom,
    productionDateTo: inv.productionDateTo,
    boxLabelTemplate: template ? { id: template.id, name: template.name, spec: template.spec } : null,
    limits: { ...INVENTORY_LIMITS },
    sscc: live ? blockWire(live) : null,
    ssccRevokedFrom: revoked.map((b) => b.fromSerial).sort((a, b) => a - b),
    ssccRevokedBlocks: revoked.map((b) => ({ allocationOrder: b.allocationOrder, fromSerial: b.fromSerial, toSerial: b.toSerial })),
  };
}

/**
 * The scope a task grant freezes for a device: the manifest as that
 * device was given it, the snapshot id and both digests, which is what
 * the station keeps of its active snapshot. None unless the device joined
 * the open inventory of its tenant: before the join a repack has no SSCC
 * block of that device, and a grant request must not allocate one.
 */
export function taskScope(ledger: Ledger, device: Device, inventoryId: string): Json | null {
  const inv = findInventory(ledger, inventoryId);
  if (!inv || inv.tenantId !== device.tenantId || inv.status !== "open") return null;
  if (!runOf(ledger, inv.id).joins.some((j) => j.deviceId === device.id)) return null;
  const manifest = manifestFor(ledger, inv, device.id);
  return { manifest, snapshotId: manifest.snapshotId, combinedDigest: manifest.combinedDigest, contentDigest: manifest.contentDigest };
}

/** GET /station/inventories/{id}/bundle/manifest. */
export function manifest(ledger: Ledger, device: Device, inventoryId: string): Reply {
  return { body: manifestFor(ledger, inventoryOfDevice(ledger, device, inventoryId), device.id) };
}

/** GET /station/inventories/{id}/bundle/codes?limit=&cursor=: the codes after the cursor, by ascending hash. */
export function codePage(ledger: Ledger, device: Device, inventoryId: string, url: URL): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  const limit = pageLimit(url.searchParams.get("limit"), INVENTORY_LIMITS.codePageSize);
  const cursor = url.searchParams.get("cursor");
  if (cursor !== null && !HEX64.test(cursor)) throw bad("cursor must be a code hash");
  const snapshot = currentSnapshot(inv);
  const facts = factsOf(inv, snapshot);
  const start = cursor === null ? 0 : firstAfter(snapshot.codes, cursor);
  let items = snapshot.codes.slice(start, start + limit);
  const last = start + items.length >= snapshot.codes.length;
  const nextCursor = last || items.length === 0 ? null : items[items.length - 1]!.codeHash;
  const run = runOf(ledger, inv.id);
  // A station publishes a snapshot only once it holds every page; before
  // that (or when it refused the manifest) it works on the one it had.
  if (last) run.deviceSnapshots.set(device.id, snapshot.id);
  const fault = run.pageFault;
  if (fault === "short-last-page" && last && items.length > 0) items = items.slice(0, -1);
  if (fault === "wrong-expected") items = withWrongExpected(items);
  const page = {
    snapshotId: snapshot.id,
    snapshotRevision: 1,
    snapshotFixedAt: snapshot.fixedAt,
    combinedDigest: facts.combinedDigest,
    contentDigest: facts.contentDigest,
    cursor,
    items,
    nextCursor,
  };
  return { body: { ...page, pageDigest: pageDigest(page) } };
}

/** Index of the first code whose hash sorts after the cursor. */
function firstAfter(codes: readonly InventorySnapshotCode[], cursor: string): number {
  let lo = 0;
  let hi = codes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (codes[mid]!.codeHash <= cursor) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function findCode(codes: readonly InventorySnapshotCode[], codeHash: string): InventorySnapshotCode | undefined {
  const i = firstAfter(codes, codeHash) - 1;
  return i >= 0 && codes[i]!.codeHash === codeHash ? codes[i] : undefined;
}

// The first code the page says is expected is sent as not expected: its
// flag then contradicts its own source facts.
function withWrongExpected(items: InventorySnapshotCode[]): InventorySnapshotCode[] {
  const i = items.findIndex((c) => c.expected);
  if (i < 0) return items;
  const copy = [...items];
  copy[i] = { ...items[i]!, expected: false };
  return copy;
}
