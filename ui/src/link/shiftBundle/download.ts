// Downloading a shift bundle and bringing it into the mirror. Downloads of
// one shift run one at a time, in the order they were asked for; different
// shifts download side by side. Every step that writes checks first that
// the credential generation it runs under may still write and that the
// caller still wants the result, so a sealed or superseded credential never
// leaves bundle data behind.
import { DomainError } from "../../devices/codes";
import { acquireCommitLease, type CredentialGeneration } from "../credentialGeneration";
import { apiPath, type StationApiClient } from "../api";
import type { StationDb } from "../../store/station-db";
import { IMAGE_SYNC_FAILED_LOG, trackProductImageSync } from "../../store/images";
import { has, type BundleProduct } from "../../store/ingest/bundle";
import { parseShiftBundle, type ShiftBundle } from "../../store/ingest/bundle";
import { ingestShiftBundle, type BundleKind, type ProductLabelContext } from "../../store/ingest/ingest";
import {
  defaultShiftBundleSteps,
  ssccBlocksOfBundle,
  type ExecutionScopeRead,
  type ShiftBundleSteps,
} from "./steps";

export const DOWNLOAD_FAILED_LOG = "station: shift bundle download/mirror failed";
export const VALIDATION_HISTORY_LOG = "station: validation history remains unconfirmed";
export const SCOPE_REFRESH_LOG = "station: shift execution projection refresh failed";
export const IMAGE_SYNC_LOG = IMAGE_SYNC_FAILED_LOG;
export { awaitProductImageSyncs } from "../../store/images";

export interface DownloadOptions {
  /** Steps in place of the station's own (tests). */
  readonly steps?: Partial<ShiftBundleSteps>;
}

const tails = new Map<string, Promise<void>>();
const inFlight = new Set<Promise<void>>();

function enqueue<T>(shiftId: string, work: () => Promise<T>): Promise<T> {
  const previous = tails.get(shiftId) ?? Promise.resolve();
  const run = previous.then(work);
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  tails.set(shiftId, settled);
  inFlight.add(settled);
  void settled.then(() => {
    inFlight.delete(settled);
    if (tails.get(shiftId) === settled) tails.delete(shiftId);
  });
  return run;
}

/** Resolves once every download queued so far (and any queued meanwhile)
 * has settled. */
export async function awaitShiftBundleDownloads(): Promise<void> {
  while (inFlight.size > 0) await Promise.all([...inFlight]);
}

// The newest image sync of each product. A bundle that says anything about
// the image (a record or null) overtakes the syncs started before it for
// that product; one that leaves `image` out says nothing and lets them run.
let imageSyncCounter = 0;
const newestImageSync = new Map<string, number>();

function startImageSync(steps: ShiftBundleSteps, client: StationApiClient, db: StationDb, product: BundleProduct, stillCurrent: () => boolean): void {
  const mine = ++imageSyncCounter;
  const overtakes = has(product, "image");
  if (overtakes) newestImageSync.set(product.id, mine);
  const isCurrent = () => stillCurrent() && (!overtakes || newestImageSync.get(product.id) === mine);
  const sync = steps
    .syncProductImage({ client, db, product, isCurrent })
    .catch((error: unknown) => console.warn(IMAGE_SYNC_LOG, error))
    .finally(() => {
      if (newestImageSync.get(product.id) === mine) newestImageSync.delete(product.id);
    });
  trackProductImageSync(sync);
}

export function shiftBundlePath(shiftId: string, kind: BundleKind): string {
  return kind === "full" ? apiPath`/shifts/${shiftId}/bundle` : apiPath`/shifts/${shiftId}/reference-bundle`;
}

/** Ran with a commit lease, so that sealing waits for the write; answers
 * false without running when the generation may no longer write. */
async function underLease(generation: CredentialGeneration, write: () => Promise<void>): Promise<boolean> {
  const lease = acquireCommitLease(generation);
  if (!lease) return false;
  try {
    await write();
    return true;
  } finally {
    lease.release();
  }
}

async function runDownload(
  client: StationApiClient,
  db: StationDb,
  shiftId: string,
  generation: CredentialGeneration,
  isCurrent: () => boolean,
  kind: BundleKind,
  steps: ShiftBundleSteps,
): Promise<boolean> {
  const stillCurrent = () => !generation.sealed && isCurrent();

  const answer = await client.get<unknown>(shiftBundlePath(shiftId, kind));
  if (!stillCurrent()) return false;
  const bundle: ShiftBundle = parseShiftBundle(answer);

  const context: ProductLabelContext | null = await steps.buildProductLabelContext(bundle);
  const duplicate = context?.policy.mode === "duplicate_dm";
  if (duplicate && bundle.shift.id !== shiftId) {
    throw new DomainError("PRODUCT_LABEL_CONTEXT_INVALID", "Unexpected duplicate shift bundle");
  }

  if (kind === "full") {
    const blocks = ssccBlocksOfBundle(bundle);
    if (blocks.box || blocks.pallet) {
      if (!isCurrent() || !(await underLease(generation, () => steps.storeSsccBlocks(db, blocks)))) return false;
    }
  }

  if (!stillCurrent()) return false;
  if (!(await underLease(generation, () => ingestShiftBundle(db, bundle, kind, context)))) return false;

  if (duplicate) {
    try {
      await steps.downloadValidationHistory({
        client,
        db,
        shiftId,
        productId: bundle.product.id,
        isCurrent: stillCurrent,
        write: (write) => underLease(generation, write),
      });
    } catch (error) {
      console.warn(VALIDATION_HISTORY_LOG, error);
    }
  }

  if (!stillCurrent()) return false;
  if (typeof client.download === "function") startImageSync(steps, client, db, bundle.product, stillCurrent);
  return true;
}

function stepsOf(options: DownloadOptions | undefined): ShiftBundleSteps {
  return { ...defaultShiftBundleSteps, ...options?.steps };
}

/** Queued full download: true when ingested, false when abandoned or failed
 * (the failure is logged). */
export function downloadShiftBundle(
  client: StationApiClient,
  db: StationDb,
  shiftId: string,
  generation: CredentialGeneration,
  isCurrent: () => boolean = () => true,
  options?: DownloadOptions,
): Promise<boolean> {
  const steps = stepsOf(options);
  return enqueue(shiftId, () => runDownload(client, db, shiftId, generation, isCurrent, "full", steps)).catch(
    (error: unknown) => {
      console.error(DOWNLOAD_FAILED_LOG, error);
      return false;
    },
  );
}

/** Queued reference download; its failure is passed on. */
export function refreshShiftBundle(
  client: StationApiClient,
  db: StationDb,
  shiftId: string,
  generation: CredentialGeneration,
  options?: DownloadOptions,
): Promise<boolean> {
  const steps = stepsOf(options);
  return enqueue(shiftId, () => runDownload(client, db, shiftId, generation, () => true, "reference", steps));
}

export interface EnsureScopeArgs {
  readonly exec: StationDb;
  readonly shiftId: string;
  readonly terminalId: string | null;
  readonly force: boolean;
  readonly client: StationApiClient;
  readonly generation: CredentialGeneration;
  readonly steps?: Partial<ShiftBundleSteps>;
}

/** The shift's execution scope, refreshed from the server when there is
 * none or the caller forces it, unless a box label print of the shift is
 * still pending (the shift's data must then stay as the box saw it). */
export async function ensureShiftExecutionScope(args: EnsureScopeArgs): Promise<ExecutionScopeRead | null> {
  const steps = stepsOf(args);
  const read = () => steps.readExecutionScope(args.exec, args.shiftId).catch(() => null);
  const found = await read();
  if (found && !args.force) return found;
  const blocking = await steps.hasBlockingBoxPrint(args.exec, args.shiftId, args.terminalId).catch(() => false);
  if (blocking) return found;
  try {
    await refreshShiftBundle(args.client, args.exec, args.shiftId, args.generation, args);
  } catch (error) {
    console.warn(SCOPE_REFRESH_LOG, error);
    return found;
  }
  return (await read()) ?? found;
}
