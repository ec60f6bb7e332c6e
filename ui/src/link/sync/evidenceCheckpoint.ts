// The checkpoint an evidence batch keeps with its pinned envelope: what the
// apply of the batch needs once the answer comes, read back strictly. The
// pending batch record holds it and the evidence side writes and reads it.
import { z } from "zod";
import type { GrantLink } from "../evidence";

const ceiling = z.number().int().min(0).nullable();
const textOrNull = z.string().nullable();

const scanRowSchema = z.object({
  id: z.number().int().positive(),
  shiftId: z.string(),
  terminalId: textOrNull,
  raw: z.string(),
  verdict: z.string(),
  scannedAt: z.string(),
  codeHash: textOrNull,
  gtin14: textOrNull,
  serial: textOrNull,
  boxId: textOrNull,
  operatorId: textOrNull,
  replayEventId: textOrNull,
  replayOrigin: z.number().int(),
});
export type EvidenceScanRow = z.infer<typeof scanRowSchema>;

/** What the apply of an evidence batch needs, kept with its pinned envelope. */
export const pendingSyncBatchSchema = z.object({
  scanRows: z.array(scanRowSchema),
  maxId: ceiling,
  boxCeiling: ceiling,
  exceptionCeiling: ceiling,
  palletCeiling: ceiling,
  palletExceptionCeiling: ceiling,
  labelCeiling: ceiling,
  boxes: z.array(z.object({ boxId: z.string(), printVerifiedAt: textOrNull, printSkippedAt: textOrNull })),
  pallets: z.array(z.object({ rowid: z.number().int().positive() }).passthrough()),
  labelEvents: z.array(z.unknown()),
});
export type EvidenceCheckpoint = z.infer<typeof pendingSyncBatchSchema>;

/** The evidence part of a pending batch: the links of its records and its checkpoint. */
export interface EvidenceBatchPart {
  links: GrantLink[];
  checkpoint: EvidenceCheckpoint;
}
