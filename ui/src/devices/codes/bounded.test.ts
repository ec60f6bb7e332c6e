// Every strict answer schema refuses an over-long list without reading its
// elements, and refuses (or bounds) a huge text, wherever the list or text
// stands in the answer. Each case takes a valid answer and replaces one of
// its lists with a million elements, or one of its texts with 15 MiB.
import { afterAll, describe, expect, it } from "vitest";
import type { z } from "zod";
import { canonicalJsonDigest } from "./canonical-json";
import { boundedList, boundedText } from "./bounded";
import {
  InventoryBatchResponseSchema,
  InventoryCodePageSchema,
  InventoryEventBatchRecordSchema,
  InventoryLeaveResponseSchema,
  InventoryManifestSchema,
  InventoryProgressPageSchema,
  InventoryTaskListSchema,
  ResolvedInventoryTaskSchema,
} from "../../floor/inventory/protocol/records";
import {
  ProductLabelReceiptSchema,
  ProductLabelTemplateListSchema,
  TemplateSnapshotSchema,
  ValidationPrintPolicySchema,
} from "../productLabels/contract";
import { configurationAnswerSchema, grantAnswerSchema } from "../../link/grants/install";
import { readinessAnswerSchema } from "../../link/grants/readiness";
import { grantKeysetSchema, offlineGrantSchema } from "../../link/grants/schemas";
import { PairingResponseSchema } from "../../link/pairing/recoveryAnswer";
import { evidenceReceiptSchema } from "../../link/evidence/schemas";
import {
  DEVICE_ID,
  batch,
  hash,
  itemEvent,
  repackManifest,
  snapshotCode,
  task,
  uuid,
} from "../../../test/fixtures/floor/inventory/inventoryFixtures";

const MILLION = 1_000_000;
const HUGE_TEXT = "x".repeat(15 * 1024 * 1024);
const MiB = 1024 * 1024;

// A list of a million wrong elements that counts how many of them are read.
function countingList(): { list: unknown[]; reads: () => number } {
  let reads = 0;
  const list = new Proxy(new Array<unknown>(MILLION).fill(0), {
    get(target, key, receiver) {
      if (typeof key === "string" && /^\d+$/.test(key)) reads++;
      return Reflect.get(target, key, receiver);
    },
  });
  return { list, reads: () => reads };
}

type Path = ReadonlyArray<string | number>;

// Every list and text of a sample, by path.
function leaves(value: unknown, path: Path = []): Array<{ path: Path; kind: "list" | "text" }> {
  if (typeof value === "string") return [{ path, kind: "text" }];
  if (Array.isArray(value)) return [{ path, kind: "list" }, ...value.flatMap((v, i) => leaves(v, [...path, i]))];
  if (typeof value === "object" && value !== null) return Object.entries(value).flatMap(([k, v]) => leaves(v, [...path, k]));
  return [];
}

function replaced(sample: unknown, path: Path, value: unknown): unknown {
  const copy = structuredClone(sample) as Record<string | number, unknown>;
  let at = copy;
  for (const key of path.slice(0, -1)) at = at[key] as Record<string | number, unknown>;
  at[path[path.length - 1]!] = value;
  return copy;
}

const spec = {
  widthMm: 40,
  heightMm: 25,
  dpi: 203,
  language: "zpl",
  elements: [
    { kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 },
    { kind: "text", id: "t", text: "Kefir", xMm: 2, yMm: 22, fontSizePt: 8 },
  ],
};
const TEMPLATE_ID = "3c2b1a0f-9e8d-4c7b-8a69-5f4e3d2c1b52";
const templateSnapshot = { id: TEMPLATE_ID, name: "Duplicate", spec, digest: canonicalJsonDigest({ id: TEMPLATE_ID, name: "Duplicate", spec }) };
const owner = { tenantId: "tenant-1", deviceId: DEVICE_ID, kind: "station", credentialEpoch: 1 };
const keyset = {
  protocol: "offline-grants-v1",
  origin: "https://server.test",
  revision: "r1",
  keys: [{ kid: "k1", jwk: { kty: "EC", crv: "P-256", x: "A".repeat(43), y: "B".repeat(43) } }],
  retiredKids: ["k0"],
};

const schemas: ReadonlyArray<readonly [string, z.ZodTypeAny, unknown]> = [
  ["inventory task list", InventoryTaskListSchema, { items: [task({ productPrintName: "Kefir" })] }],
  ["resolved inventory task", ResolvedInventoryTaskSchema, { task: task(), deviceLineId: null, requiresDifferentLineConfirmation: true }],
  ["inventory manifest", InventoryManifestSchema, repackManifest({ egaisCode: "0123" })],
  [
    "inventory code page",
    InventoryCodePageSchema,
    {
      snapshotId: uuid(1),
      snapshotRevision: 1,
      snapshotFixedAt: "2026-12-01T08:00:00.000Z",
      combinedDigest: hash(1),
      contentDigest: hash(2),
      cursor: null,
      items: [snapshotCode({ sourceState: "AT_WAREHOUSE" })],
      nextCursor: null,
      pageDigest: hash(3),
    },
  ],
  ["inventory event batch", InventoryEventBatchRecordSchema, batch([itemEvent(1)])],
  [
    "inventory batch answer",
    InventoryBatchResponseSchema,
    {
      inventoryId: uuid(2),
      snapshotId: uuid(1),
      snapshotRevision: 1,
      batchId: "batch-1",
      payloadDigest: hash(4),
      sequenceCeiling: 1,
      resultRevision: 1,
      outcomes: [
        {
          eventId: uuid(1),
          status: "applied",
          reasonCode: "CLAIM_APPLIED",
          claimedCount: 1,
          conflictCount: 0,
          claims: [{ codeHash: hash(1), status: "claimed", winner: { codeHash: hash(1), eventId: uuid(1), deviceId: DEVICE_ID, scannedAt: "2026-12-01T09:00:01.000Z" } }],
        },
      ],
    },
  ],
  [
    "inventory progress page",
    InventoryProgressPageSchema,
    {
      inventoryId: uuid(2),
      snapshotId: uuid(1),
      snapshotRevision: 1,
      cursor: null,
      resultRevision: 1,
      items: [{ id: uuid(5), revision: 1, correctedAt: "2026-12-01T09:00:00.000Z", kind: "invalidate_box", boxId: uuid(6), ownerDeviceId: DEVICE_ID }],
      nextCursor: `1:${uuid(5)}`,
    },
  ],
  ["inventory leave answer", InventoryLeaveResponseSchema, { outcome: "left" }],
  ["product label template list", ProductLabelTemplateListSchema, { items: [{ id: TEMPLATE_ID, name: "Duplicate", widthMm: 40, heightMm: 25, dpi: 203 }] }],
  ["product label receipt", ProductLabelReceiptSchema, { protocol: "validation-dm-duplicate-v1", acceptedEventIds: [uuid(7)], quarantined: [{ eventId: uuid(8), code: "sequence_gap" }] }],
  ["product label template snapshot", TemplateSnapshotSchema, templateSnapshot],
  [
    "validation print policy",
    ValidationPrintPolicySchema,
    { mode: "duplicate_dm", verification: "none", templateId: TEMPLATE_ID, snapshot: templateSnapshot, policyRevision: uuid(9) },
  ],
  [
    "grant answer",
    grantAnswerSchema,
    {
      status: "issued",
      envelope: {
        protocol: "offline-grants-v1",
        serverTime: 1,
        owner,
        mode: "observe",
        grants: ["aaa.bbb.ccc"],
        taskSnapshots: [{ taskKind: "shift", taskId: uuid(10), snapshotDigest: hash(5), canonical: "{}" }],
      },
    },
  ],
  ["grant keyset", grantKeysetSchema, keyset],
  [
    "grant configuration answer",
    configurationAnswerSchema,
    { protocol: "offline-grants-v1", owner, serverTime: 1, mode: "observe", policyRevision: "p1", keyset },
  ],
  [
    "grant payload",
    offlineGrantSchema,
    {
      ...owner,
      version: 1,
      issuer: "issuer",
      grantId: "g1",
      entitlementRevision: "e1",
      policyRevision: "p1",
      issuedAt: 1,
      notBefore: 2,
      kindOfGrant: "task",
      taskKind: "shift",
      taskId: uuid(10),
      snapshotDigest: hash(5),
      completeNotAfter: 3,
      eventTypes: ["shift.scan.v1"],
      budget: [{ id: "b1", unit: "event", maximum: 5 }],
    },
  ],
  [
    "grant readiness answer",
    readinessAnswerSchema,
    { protocol: "offline-grants-v1", requestId: uuid(11), receivedAt: "2026-12-01T09:00:00+03:00", accepted: true, matchesCurrentConfiguration: true, verifiedGrantMatched: true },
  ],
  [
    "recovery pairing answer",
    PairingResponseSchema,
    {
      version: 1,
      device: { id: uuid(12), name: "Station 1", kind: "station", tenantId: "tenant-1", organizationName: "Dairy", line: { id: uuid(13), name: "Line 1" } },
      credential: { apiKey: "key", serverUrl: "https://server.test" },
      operators: [{ operatorId: "op-1", name: "Anna", login: "anna", role: "operator", pinHash: "hash", badgeHash: "badge", active: true }],
    },
  ],
  [
    "evidence receipt",
    evidenceReceiptSchema,
    {
      protocol: "offline-grants-v1",
      batchId: "batch-1",
      outcome: "quarantined",
      reason: "late",
      receiptId: uuid(14),
      reconciliation: { status: "applied", statusCode: 200, result: null },
    },
  ],
];

const figures: Array<{ schema: string; path: string; kind: string; ms: number; heapMiB: number }> = [];

afterAll(() => {
  const worst = new Map<string, { ms: number; heapMiB: number; cases: number }>();
  for (const f of figures) {
    const w = worst.get(f.schema) ?? { ms: 0, heapMiB: 0, cases: 0 };
    worst.set(f.schema, { ms: Math.max(w.ms, f.ms), heapMiB: Math.max(w.heapMiB, f.heapMiB), cases: w.cases + 1 });
  }
  console.log(
    "worst refusal per answer (10^6-element lists, 15 MiB texts):\n" +
      [...worst].map(([s, w]) => `  ${s}: ${w.cases} cases, at most ${w.ms.toFixed(1)} ms, heap +${w.heapMiB.toFixed(1)} MiB`).join("\n"),
  );
});

function measured(run: () => boolean): { refused: boolean; ms: number; heapMiB: number } {
  const heap = process.memoryUsage().heapUsed;
  const start = performance.now();
  const refused = run();
  const ms = performance.now() - start;
  return { refused, ms, heapMiB: (process.memoryUsage().heapUsed - heap) / MiB };
}

describe.each(schemas)("the %s", (name, schema, sample) => {
  it("takes the valid sample", () => {
    expect(schema.safeParse(sample).success, JSON.stringify(schema.safeParse(sample).error?.issues.slice(0, 3))).toBe(true);
  });

  it("refuses each list of a million elements without reading one, and each 15 MiB text", () => {
    for (const leaf of leaves(sample)) {
      const where = leaf.path.join(".");
      if (leaf.kind === "list") {
        const { list, reads } = countingList();
        const result = measured(() => !schema.safeParse(replaced(sample, leaf.path, list)).success);
        figures.push({ schema: name, path: where, kind: "list", ...result });
        expect({ where, refused: result.refused, elementsRead: reads() }).toEqual({ where, refused: true, elementsRead: 0 });
        expect(result.heapMiB, where).toBeLessThan(100);
      } else {
        const result = measured(() => !schema.safeParse(replaced(sample, leaf.path, HUGE_TEXT)).success);
        figures.push({ schema: name, path: where, kind: "text", ...result });
        expect({ where, refused: result.refused }).toEqual({ where, refused: true });
        expect(result.heapMiB, where).toBeLessThan(100);
      }
    }
  });
});

describe("the bounded readers", () => {
  it("say the list or text is too long, and stop the record's own rules from reading it", () => {
    let ruleRan = false;
    const record = boundedList(boundedText(3), 2).superRefine(() => {
      ruleRan = true;
    });
    const list = record.safeParse(countingList().list);
    const text = boundedText(3).safeParse("abcd");
    expect(list.success || list.error.issues.map((i) => i.message)).toEqual(["list is too long: at most 2 items"]);
    expect(text.success || text.error.issues.map((i) => i.message)).toEqual(["text is too long: at most 3 characters"]);
    expect(ruleRan).toBe(false);
    expect(record.safeParse(["ab", "cde"]).success).toBe(true);
  });
});
