// @vitest-environment node
// Code releases with their real parts: the back-office test server's
// release pages, the station's server client and the real database of the
// development host.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import {
  CODE_RELEASE_CURSOR_STUCK,
  CODE_RELEASE_REVISION_KEY,
  CODE_RELEASE_SHAPE_ERROR,
  CODE_RELEASE_SNAPSHOT_CHANGED,
  CODE_RELEASES_PATH,
  codeReleasesStep,
  isReleaseRevision,
  reconcileCodeReleases,
} from ".";
import { addScans, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
});

const client = () => createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY });
const hash = (n: number) => n.toString(16).padStart(64, "0");
const sent = () => bo.control.requests({ method: "POST", path: CODE_RELEASES_PATH }).map((r) => JSON.parse(r.body) as Record<string, string>);
const codesLeft = async () => (await db.all<{ code_hash: string }>("SELECT code_hash FROM codes_mirror ORDER BY code_hash")).map((r) => r.code_hash);
const revision = async () => (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [CODE_RELEASE_REVISION_KEY]))[0]?.value;
const storeRevision = (value: string) => db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES (?, ?)", [CODE_RELEASE_REVISION_KEY, value]);
const answerWith = (body: unknown, times = 1) => bo.control.fault({ method: "POST", path: CODE_RELEASES_PATH, body, times });

describe("reconcileCodeReleases", () => {
  it("makes no call without codes, nor with codes whose hash is not one", async () => {
    bo.control.codes.release([hash(1)]);
    await reconcileCodeReleases(db, client());
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, 'shift-1', 'g', 's', 't')", ["F".repeat(64)]);
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, 'shift-1', 'g', 's2', 't')", ["a".repeat(63)]);
    await reconcileCodeReleases(db, client());
    expect(sent()).toEqual([]);
  });

  it("deletes both pages' codes under one until and stores it after the last page", async () => {
    await addScans(db, 1, 4);
    bo.control.codes.release([hash(1), hash(2)]);
    bo.control.codes.release([hash(3), hash(99)]);
    bo.control.codes.setReleasePageSize(2);
    await reconcileCodeReleases(db, client());
    expect(sent()).toEqual([{ since: "0" }, { since: "0", until: "2", cursor: "2" }]);
    expect(await codesLeft()).toEqual([hash(4)]);
    expect(await revision()).toBe("2");

    // The next pass starts from there.
    bo.control.codes.release([hash(4)]);
    await reconcileCodeReleases(db, client());
    expect(sent().at(-1)).toEqual({ since: "2" });
    expect(await codesLeft()).toEqual([]);
    expect(await revision()).toBe("3");
  });

  it("fails when a later page answers another until: nothing more is deleted and nothing stored", async () => {
    await addScans(db, 1, 4);
    bo.control.codes.release([hash(1), hash(2), hash(3)]);
    bo.control.codes.setReleasePageSize(2);
    bo.control.codes.releaseFault("until-changes");
    await expect(reconcileCodeReleases(db, client())).rejects.toThrow(CODE_RELEASE_SNAPSHOT_CHANGED);
    expect(await codesLeft()).toEqual([hash(3), hash(4)]);
    expect(await revision()).toBeUndefined();
  });

  it("fails when the cursor does not move, storing nothing", async () => {
    await addScans(db, 1, 3);
    bo.control.codes.release([hash(1), hash(2), hash(3)]);
    bo.control.codes.setReleasePageSize(1);
    bo.control.codes.releaseFault("stuck-cursor");
    await expect(reconcileCodeReleases(db, client())).rejects.toThrow(CODE_RELEASE_CURSOR_STUCK);
    expect(await revision()).toBeUndefined();
  });

  it("fails when a cursor comes back after another, rather than going round for ever", async () => {
    await addScans(db, 1, 1);
    answerWith({ until: "5", releasedCodeHashes: [], nextCursor: "a" });
    answerWith({ until: "5", releasedCodeHashes: [], nextCursor: "b" });
    answerWith({ until: "5", releasedCodeHashes: [], nextCursor: "a" });
    await expect(reconcileCodeReleases(db, client())).rejects.toThrow(CODE_RELEASE_CURSOR_STUCK);
    expect(sent()).toHaveLength(3);
  });

  it.each([
    ["0123", "0"],
    ["-1", "0"],
    ["9223372036854775808", "0"],
    ["12abc", "0"],
    ["", "0"],
    ["0", "0"],
    ["9223372036854775806", "9223372036854775806"],
  ])("starts from a stored revision %j as %j", async (stored, since) => {
    await addScans(db, 1, 1);
    await storeRevision(stored);
    // The test server has no revision that high: only the request matters here.
    await reconcileCodeReleases(db, client()).catch(() => undefined);
    expect(sent()[0]).toEqual({ since });
  });

  it("compares revisions up to 9223372036854775807 as whole numbers, not as floating point", async () => {
    await addScans(db, 1, 2);
    bo.control.codes.release([hash(1)], "9223372036854775806");
    bo.control.codes.release([hash(2)], "9223372036854775807");
    await storeRevision("9223372036854775806");
    await reconcileCodeReleases(db, client());
    expect(await codesLeft()).toEqual([hash(1)]);
    expect(await revision()).toBe("9223372036854775807");

    // Both round to the same double; only whole-number comparison sees the until below since.
    answerWith({ until: "9223372036854775806", releasedCodeHashes: [hash(1)] });
    await expect(reconcileCodeReleases(db, client())).rejects.toThrow(CODE_RELEASE_SHAPE_ERROR);
    expect(await codesLeft()).toEqual([hash(1)]);
    expect(await revision()).toBe("9223372036854775807");
  });

  it.each([
    ["no until", { releasedCodeHashes: [] }],
    ["an until as a number", { until: 5, releasedCodeHashes: [] }],
    ["an until with a leading zero", { until: "05", releasedCodeHashes: [] }],
    ["an until past 64 bits", { until: "9223372036854775808", releasedCodeHashes: [] }],
    ["an until below since", { until: "1", releasedCodeHashes: [] }],
    ["no list", { until: "7" }],
    ["a text for the list", { until: "7", releasedCodeHashes: hash(1) }],
    ["an upper-case hash", { until: "7", releasedCodeHashes: ["A".repeat(64)] }],
    ["a hash of 65 characters", { until: "7", releasedCodeHashes: ["a".repeat(65)] }],
    ["a nested list", { until: "7", releasedCodeHashes: JSON.parse("[".repeat(1_000) + "]".repeat(1_000)) }],
    ["an empty cursor", { until: "7", releasedCodeHashes: [], nextCursor: "" }],
    ["a cursor as a number", { until: "7", releasedCodeHashes: [], nextCursor: 2 }],
    ["null", null],
    ["a list", []],
  ])("refuses an answer with %s, deleting and storing nothing", async (_name, body) => {
    await addScans(db, 1, 2);
    await storeRevision("3");
    answerWith(body);
    await expect(reconcileCodeReleases(db, client())).rejects.toThrow(CODE_RELEASE_SHAPE_ERROR);
    expect(await codesLeft()).toEqual([hash(1), hash(2)]);
    expect(await revision()).toBe("3");
  });

  it("applies a huge page, each released code once", async () => {
    await addScans(db, 1, 3);
    const huge = Array.from({ length: 30_000 }, (_, i) => (i + 1_000).toString(16).padStart(64, "0"));
    answerWith({ until: "8", releasedCodeHashes: [...huge, hash(2), hash(2), hash(3)] });
    await reconcileCodeReleases(db, client());
    expect(await codesLeft()).toEqual([hash(1)]);
    expect(await revision()).toBe("8");
  });

  it.each([
    ["the stored revision again", "5", "5", 0],
    ["a revision written with a leading zero", "05", "0", 1],
  ])("a pass that finds nothing new after %s writes only when the stored text is not the answer's", async (_, stored, until, writes) => {
    await addScans(db, 1, 1);
    await storeRevision(stored);
    answerWith({ until, releasedCodeHashes: [] });
    let written = 0;
    await reconcileCodeReleases(db, client(), { write: async (w) => (written++, w()) });
    expect(written).toBe(writes);
    expect(await revision()).toBe(until);
  });

  it("leaves the revision where it was after a failed request", async () => {
    await addScans(db, 1, 1);
    bo.control.fault({ method: "POST", path: CODE_RELEASES_PATH, status: 500, times: 1 });
    await expect(reconcileCodeReleases(db, client())).rejects.toMatchObject({ name: "StationApiError", status: 500, message: "Internal Server Error" });
    expect(await revision()).toBeUndefined();
    expect(await codesLeft()).toEqual([hash(1)]);
  });
});

describe("the follow-up step", () => {
  it("writes the deletions and the revision under the run's lease, and ends quietly once the run is over", async () => {
    await addScans(db, 1, 2);
    bo.control.codes.release([hash(1)]);
    const leased: number[] = [];
    let live = true;
    const context = {
      db,
      client: client(),
      ok: () => live,
      leasedWrite: async <T,>(write: () => Promise<T>) => {
        leased.push(leased.length);
        return write();
      },
    };
    await codeReleasesStep(context);
    expect(leased).toHaveLength(2);
    expect(await codesLeft()).toEqual([hash(2)]);
    expect(await revision()).toBe("1");

    live = false;
    bo.control.codes.release([hash(2)]);
    await codeReleasesStep(context);
    expect(sent()).toHaveLength(1);
    expect(await codesLeft()).toEqual([hash(2)]);
  });

  it("writes nothing when the lease is refused", async () => {
    await addScans(db, 1, 1);
    bo.control.codes.release([hash(1)]);
    const refused = async () => {
      throw new Error("sealed");
    };
    await expect(codeReleasesStep({ db, client: client(), ok: () => true, leasedWrite: refused })).rejects.toThrow("sealed");
    expect(await codesLeft()).toEqual([hash(1)]);
    expect(await revision()).toBeUndefined();
  });
});

describe("isReleaseRevision", () => {
  it.each([
    ["0", true],
    ["1", true],
    ["9223372036854775807", true],
    ["9223372036854775808", false],
    ["99999999999999999999", false],
    ["00", false],
    ["01", false],
    ["-1", false],
    ["1.5", false],
    [" 1", false],
    ["", false],
    [1, false],
    [null, false],
  ])("%j: %s", (value, valid) => {
    expect(isReleaseRevision(value)).toBe(valid);
  });
});
