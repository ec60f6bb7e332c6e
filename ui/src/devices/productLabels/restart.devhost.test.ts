// @vitest-environment node
// A station killed outright while a label was on its way to the printer:
// the development host dies right after `sending` is stored, a new one
// starts on the same files, and the job comes back as of unknown outcome
// without anything more reaching the printer.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startDevhostAt, type KillableDevhost } from "../../../test/killable-devhost";
import { startTcpPrinter, type TcpPrinter } from "../../../test/tcp-printer";
import { connectDevhost, disconnect } from "../../bridge";
import { acceptProductLabelWithoutGrants } from "../../floor/journal/productLabelAccept";
import { applyMigrations } from "../../store/migrations";
import { labelContext, labelShift, policyOf, SHIFT, uuid } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type SqlValue, type StationDb } from "../../store/station-db";
import { GS } from "../codes";
import { createHardwareBridge } from "../hardware/hardwareBridge";
import { requireProductLabelJob } from "./jobs";
import { prepareProductLabelAcceptance } from "./prepare";
import { findUnfinishedProductLabelJob, resumeUnfinishedProductLabelJob } from "./recovery";
import { sendPreparedAttempt } from "./send";

let root: string;
let host: KillableDevhost;
let db: StationDb;
let printer: TcpPrinter;

async function startHost(): Promise<void> {
  host = await startDevhostAt(root);
  connectDevhost({ url: host.url, token: host.token });
  db = createStationDb();
  await applyMigrations(db);
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "dorvane-label-restart-"));
  await startHost();
  printer = await startTcpPrinter();
});
afterAll(async () => {
  disconnect();
  await host?.stop();
  await printer?.close();
  rmSync(root, { recursive: true, force: true });
});

const OWNER = "owner-restart";
const OPERATOR = uuid(5);
let ids = 500;
const nextId = () => uuid(++ids);

describe("a restart while a label was being sent", () => {
  it("marks the attempt interrupted, and neither the resume nor a later send prints it again", async () => {
    const policy = policyOf({ verification: "none" });
    await labelShift(db, SHIFT, "active", policy);
    const acceptance = await prepareProductLabelAcceptance({
      raw: `0104601234000017 21K1${GS}93Zx9q`.replace(" ", ""),
      jobId: nextId(),
      eventId: nextId(),
      attemptId: nextId(),
      shiftId: SHIFT,
      terminalId: "T1",
      deviceId: uuid(6),
      operatorId: OPERATOR,
      credentialOwnership: OWNER,
      acceptedAt: "2026-12-16T10:00:00.000Z",
      policy,
      labelContext: { ...labelContext, productName: "Juice", operatorName: "Op" },
      language: "zpl",
      dpi: 203,
    });
    await acceptProductLabelWithoutGrants(db, acceptance);

    // The host dies the moment the `sending` event is stored.
    const live = db;
    const storesSending = (sql: string, values?: readonly SqlValue[]) =>
      sql.includes("INSERT INTO product_label_event_commands") && values?.some((v) => typeof v === "string" && v.includes('"kind":"sending"')) === true;
    const killing: StationDb = {
      ...live,
      run: async (sql: string, values?: readonly SqlValue[]) => {
        await live.run(sql, values);
        if (storesSending(sql, values)) await host.kill();
      },
      all: async <Row>(sql: string, values?: readonly SqlValue[]) => {
        const rows = await live.all<Row>(sql, values);
        if (storesSending(sql, values)) await host.kill();
        return rows;
      },
    };
    const profile = { id: "p", name: "Printer", target: printer.target, language: "zpl" as const, dpi: 203 as const };
    const ctx = { db: killing, ownership: OWNER, operatorId: OPERATOR, printer: profile, print: createHardwareBridge().print, newId: nextId };
    await expect(sendPreparedAttempt(ctx, acceptance.jobId)).rejects.toBeDefined();
    expect(printer.labels).toEqual([]);

    disconnect();
    await startHost();
    expect((await requireProductLabelJob(db, OWNER, acceptance.jobId)).projection.attemptState).toBe("sending");
    expect(await findUnfinishedProductLabelJob(db, OWNER)).toMatchObject({ job: { jobId: acceptance.jobId, attemptState: "sending" }, shift: { id: SHIFT, mode: "validation" } });
    const after = { ...ctx, db };
    const resumed = await resumeUnfinishedProductLabelJob(after);
    expect(resumed).toMatchObject({ jobId: acceptance.jobId, attemptState: "delivery_unknown", status: "attention", printer: profile });
    const job = await requireProductLabelJob(db, OWNER, acceptance.jobId);
    expect(job.events.map((e) => e.kind)).toEqual(["prepared", "sending", "delivery_unknown"]);
    expect(job.events.at(-1)).toMatchObject({ errorCode: "interrupted" });
    // Resuming again changes nothing, and a send of the attempt prints nothing.
    await expect(resumeUnfinishedProductLabelJob(after)).resolves.toMatchObject({ attemptState: "delivery_unknown" });
    await expect(sendPreparedAttempt(after, acceptance.jobId)).resolves.toMatchObject({ attemptState: "delivery_unknown" });
    expect(printer.labels).toEqual([]);
    expect((await requireProductLabelJob(db, OWNER, acceptance.jobId)).events).toHaveLength(3);
  });
});
