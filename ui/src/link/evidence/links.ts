// The grants behind recorded events: each decided event keeps its evidence
// row (the grant that authorised it) and its event command (the grant it
// named), and an allowing decision says the event was done under grants.
import type { EvidenceReadDb } from "./owner";
import type { EvidenceLinks, GrantLink } from "./schemas";
import { EVIDENCE_TEXT } from "./texts";

export interface EvidenceEvent {
  eventId: string;
  pointer: string;
}

// One query for any number of events: the ids travel as one JSON list.
const ORIGINAL_GRANTS = `SELECT j.key AS position, e.grant_id, e.compact, json_extract(c.payload_json, '$.grantId') AS named
FROM json_each(?) j
JOIN offline_grant_event_evidence e ON e.event_id = j.value
JOIN offline_grant_event_commands c ON c.event_id = e.event_id
WHERE EXISTS (
  SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = e.event_id AND json_extract(d.decision_json, '$.allow') = 1
)`;

interface OriginalRow {
  position: number;
  grant_id: string | null;
  compact: string | null;
  named: unknown;
}

/** Per event, in order: whether it was allowed under grants, and its grant link. */
async function originalGrantsEach(db: EvidenceReadDb, events: readonly EvidenceEvent[]): Promise<EvidenceLinks[]> {
  const out: EvidenceLinks[] = events.map(() => ({ negotiated: false, links: [] }));
  if (events.length === 0) return out;
  const rows = await db.all<OriginalRow>(ORIGINAL_GRANTS, [JSON.stringify(events.map((e) => e.eventId))]);
  for (const row of rows) {
    const i = Number(row.position);
    const event = events[i];
    if (!event) continue;
    out[i]!.negotiated = true;
    if (row.grant_id !== null && row.compact !== null) {
      out[i]!.links.push({ pointer: event.pointer, grantId: String(row.grant_id), compact: String(row.compact) });
    } else if (row.named !== "missing") {
      throw new Error(EVIDENCE_TEXT.grantUnavailable);
    }
  }
  return out;
}

/** Whether any of the events was allowed under grants, and the grant links of those that name one. */
export async function readOriginalEvidenceGrants(db: EvidenceReadDb, events: readonly EvidenceEvent[]): Promise<EvidenceLinks> {
  const each = await originalGrantsEach(db, events);
  return { negotiated: each.some((e) => e.negotiated), links: each.flatMap((e) => e.links) };
}

export const EVIDENCE_RECORD_KINDS = ["items", "boxes", "pallets", "productLabelEvents"] as const;
export type EvidenceRecordKind = (typeof EVIDENCE_RECORD_KINDS)[number];

const EVENT_TYPE_OF: Record<EvidenceRecordKind, string> = {
  items: "shift.scan.v1",
  boxes: "shift.box.close.v1",
  pallets: "shift.pallet.close.v1",
  productLabelEvents: "shift.label.prepare.v1",
};

/** One record of a sync batch: its id (outbox id, box id, pallet id, label event id) and its index in its list. */
export interface EvidenceRecord {
  recordId: string | number;
  index: number;
}

export const evidencePointer = (kind: EvidenceRecordKind, index: number): string => `/${kind}/${index}#${EVENT_TYPE_OF[kind]}`;

// The decided event behind each record, by kind; the record ids travel as
// one JSON list and come back with their position in it.
const SCAN_EVENTS = `SELECT j.key AS position, COALESCE(o.replay_event_id, e.event_id) AS event_id
FROM json_each(?) j
LEFT JOIN outbox o ON o.id = j.value
LEFT JOIN offline_grant_event_evidence e ON e.outbox_id = j.value`;

const closeEvents = (table: string, member: string) => `SELECT j.key AS position, (
  SELECT c.event_id FROM ${table} c
  WHERE json_extract(c.payload_json, '$.${member}') = j.value AND EXISTS (
    SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = c.event_id AND json_extract(d.decision_json, '$.allow') = 1
  )
  ORDER BY c.rowid LIMIT 1
) AS event_id
FROM json_each(?) j`;

// A label job is decided once, by its first prepared event (attempt 1):
// every later event of the job travels in the mode of that decision.
const LABEL_EVENTS = `SELECT j.key AS position, COALESCE((
  SELECT json_extract(a.prepared_json, '$.eventId')
  FROM product_label_events e
  JOIN product_label_attempts a ON a.credential_ownership = e.credential_ownership AND a.job_id = e.job_id AND a.attempt_no = 1
  WHERE e.event_id = j.value
  LIMIT 1
), j.value) AS event_id
FROM json_each(?) j`;

const EVENT_QUERIES: Record<EvidenceRecordKind, string> = {
  items: SCAN_EVENTS,
  boxes: closeEvents("offline_grant_box_close_commands", "boxId"),
  pallets: closeEvents("offline_grant_pallet_close_commands", "palletId"),
  productLabelEvents: LABEL_EVENTS,
};

async function eventIdsOf(db: EvidenceReadDb, kind: EvidenceRecordKind, records: readonly EvidenceRecord[]): Promise<Array<string | null>> {
  const ids = records.map((r) => r.recordId);
  const sql = EVENT_QUERIES[kind];
  const out: Array<string | null> = records.map(() => null);
  const rows = await db.all<{ position: number; event_id: unknown }>(sql, [JSON.stringify(ids)]);
  for (const row of rows) {
    const i = Number(row.position);
    if (i >= 0 && i < out.length && typeof row.event_id === "string" && out[i] === null) out[i] = row.event_id;
  }
  return out;
}

/** `readEvidenceLinks` for many records of one kind at once, in their order. */
export async function readEvidenceLinksEach(db: EvidenceReadDb, kind: EvidenceRecordKind, records: readonly EvidenceRecord[]): Promise<EvidenceLinks[]> {
  if (records.length === 0) return [];
  const eventIds = await eventIdsOf(db, kind, records);
  const found: EvidenceEvent[] = [];
  const at: number[] = [];
  eventIds.forEach((eventId, i) => {
    if (eventId === null) return;
    found.push({ eventId, pointer: evidencePointer(kind, records[i]!.index) });
    at.push(i);
  });
  const out: EvidenceLinks[] = records.map(() => ({ negotiated: false, links: [] }));
  const each = await originalGrantsEach(db, found);
  each.forEach((links, j) => {
    const i = at[j]!;
    // Only the label event that was decided carries the grant; the job's
    // later events name no grant of their own.
    const decidedElsewhere = kind === "productLabelEvents" && eventIds[i] !== String(records[i]!.recordId);
    out[i] = decidedElsewhere ? { negotiated: links.negotiated, links: [] } : links;
  });
  return out;
}

/** Whether one record of a sync batch was written under an offline grant, and its grant link. */
export async function readEvidenceLinks(db: EvidenceReadDb, kind: EvidenceRecordKind, recordId: string | number, index: number): Promise<EvidenceLinks> {
  return (await readEvidenceLinksEach(db, kind, [{ recordId, index }]))[0]!;
}

export type { GrantLink };
