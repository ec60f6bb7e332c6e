// What the check screen shows of an inventory snapshot: the counts of the
// work done here and by the server's other stations, and this station's
// latest events with their verdicts.
import { parseMarkingCode } from "../../../devices/codes/marking-code";
import type { StationDb } from "../../../store/station-db";
import { readEvents, type SnapshotKey, type Winner } from "../store/engineStore";
import { serialSuffix, ssccSuffix, type InventoryScanKind, type InventoryVerdict } from "./engine";
import { isInventoryDateTime } from "../protocol/records";

export const INVALID_NOT_JOURNALLED = "invalid inventory noise cannot be journalled";

export interface InventoryProgressCounts {
  verified: number;
  discrepancies: number;
  protected: number;
  claimedByDevice: number;
  acceptedBoxes: number;
  acceptedItems: number;
}

// Results that count: won by a committed event of this station, or by none
// of its events at all (results from the server).
const COUNTED_RESULTS = `FROM inventory_code_results_mirror r
  LEFT JOIN inventory_scan_events_mirror e
    ON e.inventory_id = r.inventory_id AND e.snapshot_id = r.snapshot_id AND e.event_id = r.first_accepted_event_id
  WHERE r.inventory_id = ? AND r.snapshot_id = ? AND (e.event_id IS NULL OR e.commit_state = 'committed')`;

export async function readInventoryProgressCounts(db: StationDb, key: SnapshotKey, deviceId: string): Promise<InventoryProgressCounts> {
  const k = [key.inventoryId, key.snapshotId];
  const [results] = await db.all<{ verified: number; protected: number; ineligible: number; mine: number }>(
    `SELECT COALESCE(SUM(r.origin_classification = 'expected'), 0) AS verified,
            COALESCE(SUM(r.origin_classification = 'protected'), 0) AS protected,
            COALESCE(SUM(r.origin_classification = 'known-ineligible'), 0) AS ineligible,
            COALESCE(SUM(r.winning_device_id = ?), 0) AS mine
     ${COUNTED_RESULTS}`,
    [deviceId, ...k],
  );
  const [unknowns] = await db.all<{ n: number }>(
    `SELECT COUNT(DISTINCT e.normalized_identity) AS n FROM inventory_scan_events_mirror e
     WHERE e.inventory_id = ? AND e.snapshot_id = ? AND e.commit_state = 'committed' AND e.local_verdict = 'unknown'
       AND (e.kind = 'old_box' OR (e.kind = 'item' AND NOT EXISTS (
         SELECT 1 FROM inventory_snapshot_codes_mirror c WHERE c.snapshot_id = e.snapshot_id AND c.code_hash = e.code_hash)))`,
    k,
  );
  const [accepted] = await db.all<{ boxes: number; items: number }>(
    `SELECT COALESCE(SUM(kind = 'known_box'), 0) AS boxes, COALESCE(SUM(kind = 'item'), 0) AS items FROM inventory_scan_events_mirror
     WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND commit_state = 'committed' AND local_verdict = 'expected'`,
    [...k, deviceId],
  );
  return {
    verified: Number(results?.verified ?? 0),
    discrepancies: Number(results?.ineligible ?? 0) + Number(unknowns?.n ?? 0),
    protected: Number(results?.protected ?? 0),
    claimedByDevice: Number(results?.mine ?? 0),
    acceptedBoxes: Number(accepted?.boxes ?? 0),
    acceptedItems: Number(accepted?.items ?? 0),
  };
}

export interface RecentInventoryEvent {
  eventId: string;
  verdict: Exclude<InventoryVerdict, "invalid">;
  scannedAt: string | null;
  firstWinning: Winner | null;
  claimedCount: number;
  scanKind: InventoryScanKind;
  serialSuffix: string | null;
  ssccSuffix: string | null;
}

export const RECENT_EVENT_COUNT = 6;

function itemSuffix(raw: string | null): string | null {
  try {
    return raw === null ? null : serialSuffix(parseMarkingCode(raw).serial);
  } catch {
    return null;
  }
}

/** The snapshot's last committed scans of this station, newest first. */
export async function readRecentInventoryEvents(db: StationDb, key: SnapshotKey): Promise<RecentInventoryEvent[]> {
  const events = await readEvents(
    db,
    key,
    `commit_state = 'committed' AND kind <> 'repack_action'`,
    [],
    `device_sequence DESC, event_id DESC LIMIT ${RECENT_EVENT_COUNT}`,
  );
  const out: RecentInventoryEvent[] = [];
  for (const event of events) {
    if (event.localVerdict === "invalid") throw new Error(INVALID_NOT_JOURNALLED);
    const [{ n }] = (await db.all<{ n: number }>(
      "SELECT COUNT(*) AS n FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ?",
      [key.inventoryId, key.snapshotId, event.eventId],
    )) as [{ n: number }];
    const sscc = event.kind === "item" ? null : event.normalizedIdentity.slice(event.normalizedIdentity.indexOf(":") + 1);
    const validBox = sscc !== null && /^\d{18}$/.test(sscc);
    const scanKind: InventoryScanKind = event.kind === "item" ? "item" : validBox ? (event.kind as InventoryScanKind) : "invalid";
    out.push({
      eventId: event.eventId,
      verdict: event.localVerdict as RecentInventoryEvent["verdict"],
      scannedAt: isInventoryDateTime(event.scannedAt) ? event.scannedAt : null,
      firstWinning: event.localVerdict === "duplicate" ? event.winner : null,
      claimedCount: Number(n),
      scanKind,
      serialSuffix: event.kind === "item" ? itemSuffix(event.rawPayload) : null,
      ssccSuffix: validBox ? ssccSuffix(sscc!) : null,
    });
  }
  return out;
}
