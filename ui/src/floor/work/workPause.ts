// Pausing a production work screen: undelivered scans are asked about
// first (a printing shift's scans are dropped instead, its label work
// closes with the screen), then the queue, the label work and the screen's
// own pause close in turn; a failure keeps the screen with its message and
// opens the queue and the label work again.
import { errorText } from "../journal/records";
import type { ProductLabelPort } from "./productLabelPort";
import type { ScanQueue } from "./scanQueue";
import type { WorkSession, WorkSessionDeps } from "./workSessionApi";
import type { WorkSnapshot } from "./workSnapshot";

export interface WorkPauseParts {
  deps: Pick<WorkSessionDeps, "pendingDeliveries" | "onPause" | "onLeave">;
  queue: ScanQueue;
  productLabels: ProductLabelPort | null;
  state(): WorkSnapshot;
  set(change: Partial<WorkSnapshot>): void;
}

export function createWorkPause({ deps, queue, productLabels, state, set }: WorkPauseParts): Pick<WorkSession, "pause" | "leaveAnyway" | "stay"> {
  async function leave(): Promise<void> {
    set({ leaving: true, pauseAsk: null, pauseError: null });
    try {
      await queue.close();
      await productLabels?.close();
      await deps.onPause?.();
    } catch (error) {
      queue.open();
      set({ leaving: false, pauseError: errorText(error) });
      await productLabels?.open();
      return;
    }
    deps.onLeave();
  }

  return {
    async pause() {
      if (state().leaving) return;
      if (!productLabels) {
        const counted = deps.pendingDeliveries();
        const pending = typeof counted === "number" ? counted : await counted;
        if (state().leaving) return;
        if (pending > 0) return set({ pauseAsk: pending, pauseError: null });
      } else {
        queue.discardBufferedScans();
      }
      await leave();
    },
    leaveAnyway: () => leave(),
    stay() {
      set({ pauseAsk: null });
    },
  };
}
