import { HttpError, type RouteContext, type Router } from "../http.js";
import type { BackofficeState, Shift } from "../state.js";
import { shiftSummary } from "./shifts.js";

// Opening and entering a shift. The station that enters a shift holds its
// entry lease for a while; each entry raises the shift's entry epoch, so a
// later entry (by the same station after a restart, or by another one once
// the lease ran out) can be told apart from an earlier one. While a lease is
// held, another station's entry is refused.

export const ENTRY_LEASE_MS = 10 * 60_000;

export const ENTRY_METHODS = ["list", "task_barcode"] as const;

export interface EntryLease {
  deviceId: string;
  epoch: number;
  expiresAt: number;
}

interface EntryRecord {
  epoch: number;
  lease: EntryLease | null;
}

// Keyed by the shift object, so that a reseeded world starts without leases.
const books = new WeakMap<Shift, EntryRecord>();

function recordOf(shift: Shift): EntryRecord {
  let record = books.get(shift);
  if (!record) {
    record = { epoch: 0, lease: null };
    books.set(shift, record);
  }
  return record;
}

function leaseOf(shift: Shift, now: number): EntryLease | null {
  const lease = recordOf(shift).lease;
  return lease !== null && lease.expiresAt > now ? lease : null;
}

function entryMethodOf(body: unknown): string | undefined {
  if (body === undefined) return undefined;
  if (typeof body !== "object" || body === null || Array.isArray(body)) throw new HttpError(400, "Invalid request body", "INVALID_BODY");
  const method = (body as Record<string, unknown>).entryMethod;
  if (method === undefined) return undefined;
  if (typeof method !== "string" || !(ENTRY_METHODS as readonly string[]).includes(method)) {
    throw new HttpError(400, "Invalid entry method", "INVALID_ENTRY_METHOD");
  }
  return method;
}

function grant(shift: Shift, deviceId: string, now: number): EntryLease {
  const held = leaseOf(shift, now);
  if (held !== null && held.deviceId !== deviceId) {
    throw new HttpError(403, "The shift is being worked on another station.", "SHIFT_ENTRY_HELD");
  }
  const record = recordOf(shift);
  record.epoch += 1;
  record.lease = { deviceId, epoch: record.epoch, expiresAt: now + ENTRY_LEASE_MS };
  return record.lease;
}

function answer(state: BackofficeState, shift: Shift, lease: EntryLease, entryMethod: string | undefined) {
  return {
    ...shiftSummary(state, shift),
    openedAt: shift.openedAt,
    validationPrint: shift.validationPrint,
    entryMethod: entryMethod ?? null,
    entryLease: { deviceId: lease.deviceId, epoch: lease.epoch, expiresAt: new Date(lease.expiresAt).toISOString() },
  };
}

function visible(ctx: RouteContext): Shift {
  const device = ctx.device();
  const shift = ctx.state.shifts.get(ctx.params.id ?? "");
  const seen = shift && shift.tenantId === device.tenantId && (device.lineId === null || shift.lineId === null || shift.lineId === device.lineId);
  if (!shift || !seen) throw new HttpError(404, "Shift not found", "SHIFT_NOT_FOUND");
  return shift;
}

export function registerShiftEntryRoutes(router: Router): void {
  // Open: a planned shift becomes active and this station enters it. An
  // already active shift is entered as if by "enter".
  router.add("POST", "/shifts/:id/open", (ctx) => {
    const device = ctx.device();
    const shift = visible(ctx);
    const method = entryMethodOf(ctx.body);
    if (shift.status === "closed" || shift.status === "closing") throw new HttpError(409, "This shift is closed.");
    const lease = grant(shift, device.id, ctx.now());
    if (shift.status !== "active") {
      shift.status = "active";
      shift.openedAt = new Date(ctx.now()).toISOString();
    }
    return { body: answer(ctx.state, shift, lease, method) };
  });

  // Enter: rejoin an active shift.
  router.add("POST", "/shifts/:id/enter", (ctx) => {
    const device = ctx.device();
    const shift = visible(ctx);
    const method = entryMethodOf(ctx.body);
    if (shift.status === "closed" || shift.status === "closing") throw new HttpError(409, "This shift is closed.");
    if (shift.status !== "active") throw new HttpError(409, "The shift has not been opened.", "SHIFT_NOT_OPEN");
    const lease = grant(shift, device.id, ctx.now());
    return { body: answer(ctx.state, shift, lease, method) };
  });
}

/** What the back office does to entries and closes from outside the station's protocol. */
export class ShiftEntryControl {
  constructor(
    private readonly state: BackofficeState,
    private readonly now: () => number,
  ) {}

  private shift(shiftId: string): Shift {
    const shift = this.state.shifts.get(shiftId);
    if (!shift) throw new Error(`unknown shift ${shiftId}`);
    return shift;
  }

  /** The current lease and epoch of a shift. */
  entry(shiftId: string): { epoch: number; lease: EntryLease | null } {
    const shift = this.shift(shiftId);
    return { epoch: recordOf(shift).epoch, lease: leaseOf(shift, this.now()) };
  }

  /** Drops the entry lease, as when a station is taken off a shift. */
  releaseEntry(shiftId: string): void {
    recordOf(this.shift(shiftId)).lease = null;
  }

  /** Closes a shift as the cabinet does: status closed, no entry lease. */
  close(shiftId: string): void {
    const shift = this.shift(shiftId);
    shift.status = "closed";
    recordOf(shift).lease = null;
  }

  /** The same operations over the HTTP control API; null for another operation. */
  http(op: string, body: Record<string, unknown>): { body: unknown } | null {
    const shiftId = typeof body.shiftId === "string" ? body.shiftId : "";
    switch (op) {
      case "POST /shifts/close":
        this.close(shiftId);
        return { body: { ok: true } };
      case "POST /shifts/release-entry":
        this.releaseEntry(shiftId);
        return { body: { ok: true } };
      case "POST /shifts/entry":
        return { body: this.entry(shiftId) };
      default:
        return null;
    }
  }
}
