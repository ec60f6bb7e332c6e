// Product-label work of a printing shift as the work screen drives it: the
// acceptance the scan processor hands accepted codes to, the scan-back of a
// printed label, and the state that decides whether the floor takes scans.
// The screen only holds this port; the label jobs themselves live with the
// product-label printing.
import { noProductLabelAcceptance, type ProductLabelWork } from "../journal/processScan";

export type ProductLabelPhase = "loading" | "ready" | "busy" | "error";

export type LabelVerification = "match" | "mismatch" | "invalid" | "stale";

export interface ProductLabelPort extends ProductLabelWork {
  phase(): ProductLabelPhase;
  /** True while a printed label waits to be scanned back. */
  awaitingVerification(): boolean;
  verify(raw: string): Promise<LabelVerification>;
  /** Whether a new code can be taken now. */
  canAccept(): boolean;
  subscribe(listener: () => void): () => void;
  close(): Promise<void>;
}

// A shift that prints product labels while the station has no label
// printing: it stays ready, so scans are answered, but every accepted code
// is refused by the acceptance (the processor records nothing unlabelled).
export const unavailableProductLabels: ProductLabelPort = {
  isActive: () => true,
  accept: noProductLabelAcceptance,
  phase: () => "ready",
  awaitingVerification: () => false,
  verify: async () => "stale",
  canAccept: () => true,
  subscribe: () => () => undefined,
  close: async () => undefined,
};

/** The label port of a shift: the given one, the refusing stand-in for a printing shift, else none. */
export function productLabelsFor(printsLabels: boolean, port: ProductLabelPort | null | undefined): ProductLabelPort | null {
  if (!printsLabels) return null;
  return port ?? unavailableProductLabels;
}
