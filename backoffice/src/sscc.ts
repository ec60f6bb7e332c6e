import type { Reply } from "./http.js";
import type { BackofficeState, SsccBlock } from "./state.js";

// Box serial top-ups: which shifts are offered them, from which serial and
// in blocks of what size, the issuer problem reported with every answer,
// and the one-off answers a test scripts in place of the normal one. The
// blocks themselves are the world's SSCC blocks (`state.ssccBlocks`), the
// same ones the shift bundle hands out and the shift control revokes.

export type IssuerProblem = null | "org_gln_missing" | "issuer_gln_missing";

export interface SsccBlockRecord {
  issuerPrefix: string;
  extensionDigit: 0;
  fromSerial: number;
  toSerial: number;
  consumedThroughSerial: number | null;
}

export interface SsccOffer {
  issuerPrefix: string;
  /** Serials in each block handed out (1000 unless told). */
  blockSize: number;
  /** No block starts below this serial (0 unless told); blocks never overlap those of the prefix already handed out. */
  nextSerial: number;
  issuerProblem: IssuerProblem;
}

/**
 * A scripted answer for the next top-up call(s) of a shift:
 * - "not-found": 404, the server offers no top-up for the shift;
 * - "server-error": 500 (or `status`);
 * - "malformed": a JSON answer that is not a top-up answer;
 * - "beyond-capacity": a block whose last serial does not fit the prefix.
 */
export type SsccScriptKind = "not-found" | "server-error" | "malformed" | "beyond-capacity";

export interface SsccScript {
  kind: SsccScriptKind;
  status?: number;
  /** How many calls it answers (1 unless told). */
  times?: number;
}

export interface SsccTopUpAnswer {
  blocks: SsccBlockRecord[];
  revokedFrom: number[];
  issuerProblem: IssuerProblem;
}

const SCRIPT_KINDS: readonly SsccScriptKind[] = ["not-found", "server-error", "malformed", "beyond-capacity"];
const ISSUER_PROBLEMS: readonly IssuerProblem[] = [null, "org_gln_missing", "issuer_gln_missing"];

/** Serials an issuer prefix leaves room for: an SSCC has 17 digits before its check digit. */
export function serialCapacity(issuerPrefix: string): number {
  return 10 ** (16 - issuerPrefix.length);
}

function checkOffer(offer: SsccOffer): void {
  if (typeof offer.issuerPrefix !== "string" || !/^\d{4,12}$/.test(offer.issuerPrefix)) throw new Error("an issuer prefix is 4 to 12 digits");
  if (!Number.isSafeInteger(offer.blockSize) || offer.blockSize < 1) throw new Error("a block size is a whole number of at least 1");
  if (!Number.isSafeInteger(offer.nextSerial) || offer.nextSerial < 0) throw new Error("a first serial is a whole number of at least 0");
  if (!ISSUER_PROBLEMS.includes(offer.issuerProblem)) throw new Error("an issuer problem is null, org_gln_missing or issuer_gln_missing");
}

export class SsccBook {
  private readonly offers = new Map<string, SsccOffer>();
  private readonly scripts = new Map<string, Array<SsccScript & { left: number }>>();

  constructor(private readonly state: BackofficeState) {}

  clear(): void {
    this.offers.clear();
    this.scripts.clear();
  }

  /** Offers top-ups for a shift (again: changes the offer). */
  offer(shiftId: string, offer: Partial<SsccOffer> & Pick<SsccOffer, "issuerPrefix">): SsccOffer {
    const full: SsccOffer = { blockSize: 1000, nextSerial: 0, issuerProblem: null, ...this.offers.get(shiftId), issuerPrefix: offer.issuerPrefix };
    if (offer.blockSize !== undefined) full.blockSize = offer.blockSize;
    if (offer.nextSerial !== undefined) full.nextSerial = offer.nextSerial;
    if (offer.issuerProblem !== undefined) full.issuerProblem = offer.issuerProblem;
    checkOffer(full);
    this.offers.set(shiftId, full);
    return { ...full };
  }

  script(shiftId: string, script: SsccScript): void {
    if (!SCRIPT_KINDS.includes(script.kind)) throw new Error(`an answer kind is one of ${SCRIPT_KINDS.join(", ")}`);
    if (script.times !== undefined && (!Number.isSafeInteger(script.times) || script.times < 1)) throw new Error("times is a whole number of at least 1");
    if (script.status !== undefined && (!Number.isInteger(script.status) || script.status < 400 || script.status > 599)) {
      throw new Error("a scripted status is from 400 to 599");
    }
    const list = this.scripts.get(shiftId) ?? [];
    list.push({ ...script, left: script.times ?? 1 });
    this.scripts.set(shiftId, list);
  }

  /** The offer of a shift with its box blocks of the offered prefix, in force and revoked, for assertions. */
  view(shiftId: string): { offer: SsccOffer; blocks: SsccBlockRecord[]; revoked: SsccBlockRecord[] } | null {
    const offer = this.offers.get(shiftId);
    if (!offer) return null;
    const own = this.boxBlocks(offer.issuerPrefix).filter((b) => b.shiftId === shiftId);
    return { offer: { ...offer }, blocks: own.filter((b) => !b.revoked).map(record), revoked: own.filter((b) => b.revoked).map(record) };
  }

  /**
   * The answer to one top-up call of a shift of the world: a scripted one
   * when a test set it up; 404 for a shift without an offer; otherwise one
   * more block (while the prefix has serials left) and every box block of
   * the shift in force, with the revoked blocks of the prefix.
   */
  topUp(shiftId: string, tenantId: string): Reply {
    const scripted = this.takeScript(shiftId);
    const offer = this.offers.get(shiftId);
    if (scripted) return this.scriptedAnswer(scripted, offer);
    if (!offer) return notOffered();
    const prefixBlocks = this.boxBlocks(offer.issuerPrefix).filter((b) => b.tenantId === tenantId);
    const fromSerial = Math.max(offer.nextSerial, ...prefixBlocks.map((b) => b.toSerial + 1));
    const capacity = serialCapacity(offer.issuerPrefix);
    if (fromSerial < capacity) {
      const toSerial = Math.min(fromSerial + offer.blockSize - 1, capacity - 1);
      this.state.ssccBlocks.push({ tenantId, shiftId, issuerPrefix: offer.issuerPrefix, extensionDigit: 0, fromSerial, toSerial, consumedThroughSerial: null, revoked: false });
      offer.nextSerial = toSerial + 1;
    }
    const blocks = this.boxBlocks(offer.issuerPrefix).filter((b) => b.tenantId === tenantId);
    const answer: SsccTopUpAnswer = {
      blocks: blocks.filter((b) => b.shiftId === shiftId && !b.revoked).map(record),
      revokedFrom: blocks.filter((b) => b.revoked).map((b) => b.fromSerial),
      issuerProblem: offer.issuerProblem,
    };
    return { body: answer };
  }

  private boxBlocks(issuerPrefix: string): SsccBlock[] {
    return this.state.ssccBlocks.filter((b) => b.issuerPrefix === issuerPrefix && b.extensionDigit === 0);
  }

  private takeScript(shiftId: string): SsccScript | undefined {
    const list = this.scripts.get(shiftId);
    const next = list?.[0];
    if (!list || !next) return undefined;
    next.left -= 1;
    if (next.left <= 0) list.shift();
    return next;
  }

  private scriptedAnswer(script: SsccScript, offer: SsccOffer | undefined): Reply {
    switch (script.kind) {
      case "not-found":
        return notOffered();
      case "server-error":
        return { status: script.status ?? 500, body: { message: "Internal server error", code: "INTERNAL" } };
      case "malformed":
        return { body: { blocks: { fromSerial: 1 }, revokedFrom: "none", issuerProblem: null } };
      case "beyond-capacity": {
        const prefix = offer?.issuerPrefix ?? "4600000";
        const capacity = serialCapacity(prefix);
        const block = { issuerPrefix: prefix, extensionDigit: 0, fromSerial: capacity - 5, toSerial: capacity + 4, consumedThroughSerial: null };
        return { body: { blocks: [block], revokedFrom: [], issuerProblem: offer?.issuerProblem ?? null } };
      }
    }
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, url: URL, body: any): Reply {
    switch (op) {
      case "GET /sscc-top-up": {
        const shiftId = url.searchParams.get("shiftId") ?? "";
        const view = this.view(shiftId);
        return view ? { body: view } : { status: 404, body: { message: `no SSCC top-up offer for shift ${shiftId}` } };
      }
      case "POST /sscc-top-up/offer":
        return { body: this.offer(String(body.shiftId), body) };
      case "POST /sscc-top-up/answers":
        this.script(String(body.shiftId), { kind: body.kind, status: body.status, times: body.times });
        return { body: { ok: true } };
      default:
        return { status: 404, body: { message: `no control operation ${op}` } };
    }
  }
}

function notOffered(): Reply {
  return { status: 404, body: { message: "SSCC top-up is not offered for this shift", code: "SSCC_TOP_UP_UNAVAILABLE" } };
}

function record(b: SsccBlock): SsccBlockRecord {
  return { issuerPrefix: b.issuerPrefix, extensionDigit: 0, fromSerial: b.fromSerial, toSerial: b.toSerial, consumedThroughSerial: b.consumedThroughSerial };
}

// One book per server world; the state object is the world's identity.
const books = new WeakMap<BackofficeState, SsccBook>();

export function ssccBookOf(state: BackofficeState): SsccBook {
  let book = books.get(state);
  if (!book) {
    book = new SsccBook(state);
    books.set(state, book);
  }
  return book;
}
