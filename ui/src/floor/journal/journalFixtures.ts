// Shared pieces of the journal tests: valid GTINs and marking codes, a box
// that records what the processor tells it, and a clean journal.
import { GS, gs1CheckDigit } from "../../devices/codes";
import type { StationDb } from "../../store/station-db";
import type { ScanBox } from "./processScan";
import type { CodeRecord, ScanEvent } from "./records";

export function gtin(body13: string): string {
  return body13 + String(gs1CheckDigit(body13));
}

export const GTIN_A = gtin("0460123456789");
export const GTIN_B = gtin("0460987654321");

export function km(gtin14: string, serial: string, tail = `${GS}91EE10${GS}92crypto+tail=`): string {
  return `01${gtin14}21${serial}${tail}`;
}

export function testBox(boxId: string | null = null) {
  const remembered: Array<{ boxId: string; codeHash: string; scannedAt: string }> = [];
  let refreshes = 0;
  const box: ScanBox & { remembered: typeof remembered; refreshes(): number; open(id: string | null): void } = {
    remembered,
    openBoxId: () => boxId,
    rememberLastScan: (scan) => remembered.push(scan),
    refresh: async () => {
      refreshes += 1;
    },
    refreshes: () => refreshes,
    open: (id) => {
      boxId = id;
    },
  };
  return box;
}

export const JOURNAL_TABLES = [
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "box_exceptions_mirror",
  "boxes_mirror",
  "offline_grant_install_state",
  "operators_mirror",
  "operators_mirror_b",
  "station_meta",
] as const;

export async function wipeJournal(db: Pick<StationDb, "run">): Promise<void> {
  await db.run(JOURNAL_TABLES.map((t) => `DELETE FROM ${t}`).join("; "));
}

export async function installGrants(db: Pick<StationDb, "run">): Promise<void> {
  await db.run(
    `INSERT INTO offline_grant_install_state (id, tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode)
VALUES (1, 't-1', 'd-1', 'station', 1, 0, 'strict')`,
  );
}

export function scanEvent(overrides: Partial<ScanEvent> = {}): ScanEvent {
  return {
    eventId: crypto.randomUUID(),
    shiftId: "shift-1",
    terminalId: "term-1",
    raw: km(GTIN_A, "SER0001"),
    verdict: "ok",
    scannedAt: "2026-03-01T08:00:00.000Z",
    operatorId: "op-1",
    ...overrides,
  };
}

export function codeRecord(overrides: Partial<CodeRecord> = {}): CodeRecord {
  return {
    codeHash: "a".repeat(64),
    shiftId: "shift-1",
    gtin14: GTIN_A,
    serial: "SER0001",
    scannedAt: "2026-03-01T08:00:00.000Z",
    boxId: null,
    ...overrides,
  };
}
