// The delivery loop of the inventory on screen: made when the screen has a
// server client, nudged at once and every 15 s, polling the server's
// progress meanwhile, and stopped when the screen goes. The screen reads
// the published state for its status line and hands the loop to leaving.
import { useEffect, useMemo, useRef, useState } from "react";
import type { StationApiClient } from "../../../link/api";
import type { CredentialGeneration } from "../../../link/credentialGeneration";
import type { StationDb } from "../../../store/station-db";
import { createInventorySync, type InventorySync, type InventorySyncOptions } from "../delivery/delivery";

export const INVENTORY_SYNC_INTERVAL_MS = 15_000;
export const PROGRESS_REFRESH_LOG = "station: inventory progress refresh failed";

export interface InventorySyncView {
  pending: number;
  draining: boolean;
  lastSuccessAt: number | null;
  lastError: string | null;
}

export interface UseInventorySyncInput {
  db: StationDb;
  client: StationApiClient | null;
  inventoryId: string;
  snapshotId: string;
  pointerValue: string;
  generation: CredentialGeneration | null;
  /** A stored progress page changed what the screen shows. */
  onProgressApplied: () => void;
  /** Made per loop; tests give their own timers. */
  intervalMs?: number;
  syncOptions?: Partial<Pick<InventorySyncOptions, "schedule" | "now" | "retries">>;
}

export interface UseInventorySync {
  view: InventorySyncView;
  /** The loop, or none without a server client. */
  sync: InventorySync | null;
}

const EMPTY: InventorySyncView = { pending: 0, draining: false, lastSuccessAt: null, lastError: null };

export function useInventorySync(input: UseInventorySyncInput): UseInventorySync {
  const [view, setView] = useState<InventorySyncView>(EMPTY);
  const onProgress = useRef(input.onProgressApplied);
  onProgress.current = input.onProgressApplied;
  const { db, client, inventoryId, snapshotId, pointerValue, generation } = input;
  const sync = useMemo(() => {
    if (client === null) return null;
    return createInventorySync({
      db,
      client,
      inventoryId,
      snapshotId,
      pointerValue,
      ...(generation !== null ? { credentialGeneration: generation } : {}),
      ...input.syncOptions,
      onState: (state) =>
        setView({ pending: state.pendingEventCount, draining: state.draining, lastSuccessAt: state.lastSuccessAt, lastError: state.lastError }),
      onProgress: () => onProgress.current(),
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, client, inventoryId, snapshotId, pointerValue, generation]);

  const intervalMs = input.intervalMs ?? INVENTORY_SYNC_INTERVAL_MS;
  useEffect(() => {
    if (sync === null) return;
    let live = true;
    const round = () => {
      sync.nudge();
      void sync.pollProgress().then((outcome) => {
        if (live && outcome.outcome === "failed") console.error(PROGRESS_REFRESH_LOG, outcome.error);
      });
    };
    round();
    const timer = setInterval(round, intervalMs);
    return () => {
      live = false;
      clearInterval(timer);
      sync.stop();
    };
  }, [sync, intervalMs]);

  return { view, sync };
}
