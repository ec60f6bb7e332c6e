// The progress stream a station polls: the claims and corrections after its
// cursor, ordered by revision and id, dated by the snapshot the device
// works on as far as this server can tell.
import type { Reply } from "../http.js";
import type { Device } from "../state.js";
import { INVENTORY_LIMITS } from "../inventoryRecords.js";
import { byProgressOrder, currentSnapshot, inventoryOfDevice, progressWire, runOf, type Ledger } from "./ledger.js";
import { bad, pageLimit } from "./requests.js";

const PROGRESS_CURSOR = /^([1-9][0-9]{0,15}):([0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})$/;

/** GET /station/inventories/{id}/progress?cursor=&limit=: claims and corrections after the cursor, by revision and id. */
export function progress(ledger: Ledger, device: Device, inventoryId: string, url: URL): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  const limit = pageLimit(url.searchParams.get("limit"), INVENTORY_LIMITS.progressPageSize);
  const cursor = url.searchParams.get("cursor");
  let after: { revision: number; id: string } | null = null;
  if (cursor !== null) {
    const m = PROGRESS_CURSOR.exec(cursor);
    if (!m || !Number.isSafeInteger(Number(m[1]))) throw bad("cursor must be a revision, a colon and an id");
    after = { revision: Number(m[1]), id: m[2]! };
  }
  const run = runOf(ledger, inv.id);
  if (!run.progressSorted) {
    run.progress.sort(byProgressOrder);
    run.progressSorted = true;
  }
  const start = after === null ? 0 : run.progress.findIndex((p) => p.revision > after.revision || (p.revision === after.revision && p.id > after.id));
  const items = start < 0 ? [] : run.progress.slice(start, start + limit);
  const last = items[items.length - 1];
  return {
    body: {
      inventoryId: inv.id.toLowerCase(),
      snapshotId: (run.deviceSnapshots.get(device.id) ?? currentSnapshot(inv).id).toLowerCase(),
      snapshotRevision: 1,
      cursor,
      resultRevision: run.revision,
      items: items.map(progressWire),
      nextCursor: last ? `${last.revision}:${last.id}` : null,
    },
  };
}
