import { HttpError, type Reply } from "./http.js";
import type { BackofficeState } from "./state.js";

// What the back office knows of accepted codes: which station accepted each
// code first (a later acceptance elsewhere is a conflict, named in that
// station's sync answer and kept until a manager reviews it), the codes a
// manager released (numbered by a revision that only grows, answered in
// pages between two revisions), and the units accepted per shift.

type Json = Record<string, unknown>;

const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "BAD_REQUEST");

export const CONFLICT_STATUS_LIMIT = 200;
export const MAX_REVISION = 9223372036854775807n;
const HASH = /^[0-9a-f]{64}$/;
const REVISION = /^(0|[1-9][0-9]{0,18})$/;

/** The first acceptance of a code. */
export interface Acceptance {
  codeHash: string;
  shiftId: string | null;
  /** The device that delivered it; null for one accepted outside this server's stations. */
  deviceId: string | null;
  terminalId: string | null;
  scannedAt: string;
}

export interface ReportedConflict {
  codeHash: string;
  winningTerminalId: string | null;
  winningScannedAt: string;
  reviewed: boolean;
}

/** Faults of the release pages: the next later page answers another `until`, or hands back the cursor it was sent. */
export type ReleaseFault = "until-changes" | "stuck-cursor";

interface Release {
  revision: bigint;
  codeHash: string;
}

const isRevision = (v: unknown): v is string => typeof v === "string" && REVISION.test(v) && BigInt(v) <= MAX_REVISION;

export class CodeBook {
  private readonly accepted = new Map<string, Acceptance>();
  // Per device, the conflicts reported to it, by code hash.
  private readonly conflictsByDevice = new Map<string, Map<string, ReportedConflict>>();
  // The conflicts named in each batch's answer, answered again with a resend.
  private readonly batchConflicts = new Map<string, Json[]>();
  private releases: Release[] = [];
  private revision = 0n;
  private pageSize = 100;
  private faults: ReleaseFault[] = [];
  // Per shift, units other stations accepted that were never delivered here.
  private readonly otherUnits = new Map<string, number>();
  // Per shift and device, units delivered.
  private readonly units = new Map<string, Map<string, number>>();

  clear(): void {
    this.accepted.clear();
    this.conflictsByDevice.clear();
    this.batchConflicts.clear();
    this.releases = [];
    this.revision = 0n;
    this.pageSize = 100;
    this.faults = [];
    this.otherUnits.clear();
    this.units.clear();
  }

  /** A code accepted earlier by a terminal of another station: a later scan of it here is a conflict. */
  acceptElsewhere(entry: { codeHash: string; terminalId?: string | null; scannedAt: string; shiftId?: string | null }): void {
    if (!HASH.test(entry.codeHash)) throw new Error("a code hash is 64 lower-case hexadecimal characters");
    if (!Number.isFinite(Date.parse(entry.scannedAt))) throw new Error("scannedAt is a time");
    this.accepted.set(entry.codeHash, {
      codeHash: entry.codeHash,
      shiftId: entry.shiftId ?? null,
      deviceId: null,
      terminalId: entry.terminalId ?? null,
      scannedAt: entry.scannedAt,
    });
  }

  /**
   * The accepted scans of one new batch: a code first accepted by another
   * device is a conflict of this device; any other is this device's. Answers
   * the conflicts to name in the batch's answer.
   */
  deliver(deviceId: string, batchId: string, items: Json[]): Json[] {
    const named: Json[] = [];
    for (const item of items) {
      if (item.verdict !== "ok" || !isRecord(item.code) || typeof item.code.codeHash !== "string") continue;
      const codeHash = item.code.codeHash;
      const first = this.accepted.get(codeHash);
      if (first && first.deviceId !== deviceId) {
        const conflict = { codeHash, winningTerminalId: first.terminalId, winningScannedAt: first.scannedAt };
        const kept = this.conflictsOf(deviceId);
        if (!kept.has(codeHash)) kept.set(codeHash, { ...conflict, reviewed: false });
        named.push(conflict);
        continue;
      }
      if (first) continue;
      const shiftId = typeof item.shiftId === "string" ? item.shiftId : null;
      this.accepted.set(codeHash, {
        codeHash,
        shiftId,
        deviceId,
        terminalId: typeof item.terminalId === "string" ? item.terminalId : null,
        scannedAt: String(item.scannedAt),
      });
      if (shiftId !== null) {
        const perDevice = this.units.get(shiftId) ?? new Map<string, number>();
        perDevice.set(deviceId, (perDevice.get(deviceId) ?? 0) + 1);
        this.units.set(shiftId, perDevice);
      }
    }
    this.batchConflicts.set(batchId, named);
    return named;
  }

  /** The first acceptance of a code, when one is known. */
  firstAcceptance(codeHash: string): Acceptance | undefined {
    const first = this.accepted.get(codeHash);
    return first ? { ...first } : undefined;
  }

  /** The conflicts named when the batch was first applied. */
  conflictsOfBatch(batchId: string): Json[] {
    return this.batchConflicts.get(batchId) ?? [];
  }

  private conflictsOf(deviceId: string): Map<string, ReportedConflict> {
    let kept = this.conflictsByDevice.get(deviceId);
    if (!kept) {
      kept = new Map();
      this.conflictsByDevice.set(deviceId, kept);
    }
    return kept;
  }

  /** The conflicts reported to a device. */
  conflicts(deviceId: string): ReportedConflict[] {
    return [...this.conflictsOf(deviceId).values()].map((c) => ({ ...c }));
  }

  /** A manager reviewed these conflicts (of any device, or of one). */
  review(codeHashes: string[], deviceId?: string): void {
    for (const [device, kept] of this.conflictsByDevice) {
      if (deviceId !== undefined && device !== deviceId) continue;
      for (const h of codeHashes) {
        const c = kept.get(h);
        if (c) c.reviewed = true;
      }
    }
  }

  /** POST /station/conflicts/status: which of the named codes were reviewed. */
  conflictStatus(deviceId: string, body: unknown): Reply {
    if (!isRecord(body) || !Array.isArray(body.codeHashes)) throw bad("codeHashes must be a list");
    const hashes = body.codeHashes;
    if (hashes.length > CONFLICT_STATUS_LIMIT) throw bad(`codeHashes holds more than ${CONFLICT_STATUS_LIMIT} entries`);
    if (!hashes.every((h) => typeof h === "string" && HASH.test(h))) throw bad("codeHashes holds a text that is not a code hash");
    const kept = this.conflictsOf(deviceId);
    const reviewed = [...new Set(hashes as string[])].filter((h) => kept.get(h)?.reviewed === true);
    return { body: { reviewedCodeHashes: reviewed } };
  }

  /** Releases codes under the next revision (or the one given); answers it. */
  release(codeHashes: string[], revision?: string): string {
    for (const h of codeHashes) if (!HASH.test(h)) throw new Error("a code hash is 64 lower-case hexadecimal characters");
    let next = this.revision + 1n;
    if (revision !== undefined) {
      if (!isRevision(revision) || BigInt(revision) <= this.revision) throw new Error("a release revision only grows and stays within 64 bits");
      next = BigInt(revision);
    }
    if (next > MAX_REVISION) throw new Error("the release revision would pass the largest 64-bit integer");
    this.revision = next;
    for (const codeHash of codeHashes) this.releases.push({ revision: next, codeHash });
    for (const codeHash of codeHashes) this.accepted.delete(codeHash);
    return next.toString();
  }

  /** How many released codes one page holds. */
  setReleasePageSize(size: number): void {
    if (!Number.isSafeInteger(size) || size < 1) throw new Error("a page holds at least one code");
    this.pageSize = size;
  }

  /** The next later release page answers with the fault. */
  releaseFault(fault: ReleaseFault): void {
    if (fault !== "until-changes" && fault !== "stuck-cursor") throw new Error("a release fault is until-changes or stuck-cursor");
    this.faults.push(fault);
  }

  /**
   * POST /station/codes/releases: the codes released after `since` up to
   * `until` (the current revision on the first page), a page at a time; the
   * cursor is the position in that list.
   */
  codeReleases(body: unknown): Reply {
    if (!isRecord(body) || !isRevision(body.since)) throw bad("since must be a revision");
    const since = BigInt(body.since);
    const later = body.until !== undefined || body.cursor !== undefined;
    let until = this.revision;
    let offset = 0;
    if (later) {
      if (!isRevision(body.until)) throw bad("until must be a revision");
      if (typeof body.cursor !== "string" || !/^[1-9][0-9]{0,8}$/.test(body.cursor)) throw bad("cursor is not one this server handed out");
      until = BigInt(body.until);
      offset = Number(body.cursor);
    }
    if (until < since) throw bad("until lies before since");
    const span = this.releases.filter((r) => r.revision > since && r.revision <= until);
    const page = span.slice(offset, offset + this.pageSize);
    const end = offset + page.length;
    const answer: Json = { until: until.toString(), releasedCodeHashes: page.map((r) => r.codeHash) };
    if (end < span.length) answer.nextCursor = String(end);
    if (later && this.faults.length > 0) {
      const fault = this.faults.shift()!;
      if (fault === "until-changes") answer.until = (until + 1n).toString();
      else answer.nextCursor = body.cursor;
    }
    return { body: answer };
  }

  /** Units of a shift accepted by stations that never delivered here. */
  setOtherUnits(shiftId: string, units: number): void {
    if (!Number.isSafeInteger(units) || units < 0) throw new Error("units are a whole number from 0");
    this.otherUnits.set(shiftId, units);
  }

  /** Whether units of the shift were delivered or set here. */
  counts(shiftId: string): boolean {
    return this.units.has(shiftId) || this.otherUnits.has(shiftId);
  }

  /** GET /station/shifts/{id}/progress for one device, at server time `now`. */
  progress(shiftId: string, deviceId: string, now: number): Reply {
    const perDevice = this.units.get(shiftId) ?? new Map<string, number>();
    let accepted = this.otherUnits.get(shiftId) ?? 0;
    for (const n of perDevice.values()) accepted += n;
    return {
      body: { shiftId, acceptedUnits: accepted, deviceAcceptedUnits: perDevice.get(deviceId) ?? 0, asOf: new Date(now).toISOString() },
    };
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, body: any): Reply {
    switch (op) {
      case "POST /codes/accepted-elsewhere":
        this.acceptElsewhere(body);
        return { body: { ok: true } };
      case "POST /codes/review":
        this.review(body.codeHashes, body.deviceId);
        return { body: { ok: true } };
      case "GET /codes/conflicts":
        return { body: { conflicts: Object.fromEntries([...this.conflictsByDevice.keys()].map((d) => [d, this.conflicts(d)])) } };
      case "POST /codes/release":
        return { body: { revision: this.release(body.codeHashes, body.revision) } };
      case "POST /codes/release-page-size":
        this.setReleasePageSize(body.size);
        return { body: { ok: true } };
      case "POST /codes/release-fault":
        this.releaseFault(body.fault);
        return { body: { ok: true } };
      case "POST /codes/other-units":
        this.setOtherUnits(body.shiftId, body.units);
        return { body: { ok: true } };
      default:
        return { status: 404, body: { message: `no control operation ${op}` } };
    }
  }
}

// One book per server world; the state object is the world's identity.
const books = new WeakMap<BackofficeState, CodeBook>();

export function codeBookOf(state: BackofficeState): CodeBook {
  let book = books.get(state);
  if (!book) {
    book = new CodeBook();
    books.set(state, book);
  }
  return book;
}
