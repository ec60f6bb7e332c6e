// The task screen fetches the photos of the listed shifts' products into
// the local store, so that their cards (and the work screen after them)
// can show them; a card is read again when its product's photo arrived.
import { useCallback, useState } from "react";
import type { StationApiClient } from "../../link/api";
import { prefetchProductImage, trackProductImageSync, type CancelCheck, type ProductImageMeta } from "../../store/images";
import type { StationDb } from "../../store/station-db";

export interface ListedProduct {
  readonly productId: string | null;
  readonly image?: ProductImageMeta | null;
}

/** Starts one tracked prefetch per product with an image; `onArrived` is
 * called with the product id when its prefetch ends while still wanted. */
export function prefetchListedImages(
  client: Pick<StationApiClient, "download">,
  db: Pick<StationDb, "run" | "all">,
  listed: readonly ListedProduct[],
  isCancelled: CancelCheck,
  onArrived: (productId: string) => void,
): void {
  const started = new Set<string>();
  for (const { productId, image } of listed) {
    if (!productId || !image || started.has(productId)) continue;
    started.add(productId);
    const run = prefetchProductImage(client, { id: productId, image }, isCancelled, db).then(() => {
      if (!isCancelled()) onArrived(productId);
    });
    trackProductImageSync(run);
  }
}

/** A revision per product, raised when its photo arrived. */
export function useImageRevisions(): { revisionOf: (productId: string | null) => number; arrived: (productId: string) => void } {
  const [revisions, setRevisions] = useState<ReadonlyMap<string, number>>(new Map());
  const arrived = useCallback((productId: string) => {
    setRevisions((current) => new Map(current).set(productId, (current.get(productId) ?? 0) + 1));
  }, []);
  const revisionOf = useCallback((productId: string | null) => (productId === null ? 0 : (revisions.get(productId) ?? 0)), [revisions]);
  return { revisionOf, arrived };
}
