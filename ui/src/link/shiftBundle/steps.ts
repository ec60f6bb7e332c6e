// The steps of a bundle download that belong to other parts of the station:
// the product-label context of the shift, the SSCC pool, the validation
// history and the product image copy, and the two reads that decide whether
// an execution scope needs refreshing. Each is a small function handed to
// the download; the defaults are the station's own, and a test may put one
// of its own in a step's place.
import { buildProductLabelContext } from "../../devices/productLabels/acceptance";
import { downloadValidationHistory } from "../validationHistory";
import { readBlockingBoxPrint } from "../../floor/boxes/reads";
import { storeBundleSsccBlocks } from "../../store/sscc/pool";
import { syncProductImage } from "../../store/images";
import type { StationApiClient } from "../api";
import type { StationDb } from "../../store/station-db";
import type { BundleProduct, ShiftBundle, SsccBlock } from "../../store/ingest/bundle";
import type { ProductLabelContext } from "../../store/ingest/ingest";

/** One SSCC block of a bundle with the first serials of the blocks of its
 * prefix and extension digit that the server withdrew. The block's own
 * first serial is never in `revokedFrom`. */
export interface BundleSsccEntry {
  readonly block: SsccBlock;
  readonly revokedFrom: readonly number[];
}

export interface BundleSsccBlocks {
  readonly box: BundleSsccEntry | null;
  readonly pallet: BundleSsccEntry | null;
}

export interface ExecutionScopeRead {
  readonly taskKind: "shift";
  readonly taskId: string;
  readonly scope: Record<string, unknown>;
}

export interface ShiftBundleSteps {
  /** Builds the product-label context; its errors end the download. */
  buildProductLabelContext(bundle: ShiftBundle): ProductLabelContext | null | Promise<ProductLabelContext | null>;
  /** Deletes each entry's revoked blocks, then stores the block in the pool.
   * Runs under a commit lease of the download's credential generation. */
  storeSsccBlocks(db: StationDb, blocks: BundleSsccBlocks): Promise<void>;
  /** Downloads and stores the shift's validation history; stops without
   * writing once `isCurrent` answers false. `write` runs the store's write
   * under a commit lease and answers false when it may not run. */
  downloadValidationHistory(args: {
    client: StationApiClient;
    db: StationDb;
    shiftId: string;
    productId: string;
    isCurrent: () => boolean;
    write: (write: () => Promise<void>) => Promise<boolean>;
  }): Promise<void>;
  /** Brings the product's image into the local stores; stops once
   * `isCurrent` answers false. */
  syncProductImage(args: {
    client: StationApiClient;
    db: StationDb;
    product: BundleProduct;
    isCurrent: () => boolean;
  }): Promise<void>;
  readExecutionScope(db: StationDb, shiftId: string): Promise<ExecutionScopeRead | null>;
  /** Whether a closed box of the shift still waits on its label print. */
  hasBlockingBoxPrint(db: StationDb, shiftId: string, terminalId: string | null): Promise<boolean>;
}

/** The SSCC entries of a bundle, box and pallet. */
export function ssccBlocksOfBundle(bundle: ShiftBundle): BundleSsccBlocks {
  const entry = (block: SsccBlock | null | undefined, revoked: readonly number[] | null | undefined) =>
    block ? { block, revokedFrom: (revoked ?? []).filter((from) => from !== block.fromSerial) } : null;
  return {
    box: entry(bundle.sscc, bundle.ssccRevokedFrom),
    pallet: entry(bundle.palletSscc, bundle.palletSsccRevokedFrom),
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The stored scope of an active shift; a closed or unknown shift has none. */
export async function readStoredExecutionScope(db: StationDb, shiftId: string): Promise<ExecutionScopeRead | null> {
  const rows = await db.all<{ execution_scope_json: string | null }>(
    "SELECT execution_scope_json FROM shift_mirror WHERE id = ? AND status = 'active'",
    [shiftId],
  );
  const stored = rows[0]?.execution_scope_json;
  if (typeof stored !== "string") return null;
  const scope: unknown = JSON.parse(stored);
  return isRecord(scope) ? { taskKind: "shift", taskId: shiftId, scope } : null;
}

export const defaultShiftBundleSteps: ShiftBundleSteps = {
  buildProductLabelContext: (bundle) => buildProductLabelContext(bundle),
  storeSsccBlocks: (db, blocks) => storeBundleSsccBlocks(db, blocks),
  async downloadValidationHistory(args) {
    await downloadValidationHistory(args);
  },
  syncProductImage: ({ client, db, product, isCurrent }) => syncProductImage(db, client, product, () => !isCurrent()),
  readExecutionScope: readStoredExecutionScope,
  hasBlockingBoxPrint: async (db, shiftId, terminalId) => (await readBlockingBoxPrint(db, shiftId, terminalId)) !== null,
};
