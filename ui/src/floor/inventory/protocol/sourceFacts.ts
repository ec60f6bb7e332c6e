// What a snapshot code's source facts say about it: whether the inventory
// expects to find it, whether it is protected (moving under a transfer
// document), and the origin class a scan of it starts from.
import { classifyCodeEligibility, MOVING_BY_UD, type EligibilityWindow } from "../../shift/model";
import type { InventorySnapshotCode } from "./records";

export interface InventorySourceFacts {
  readonly expected: boolean;
  readonly protected: boolean;
}

type SourceFields = Pick<InventorySnapshotCode, "sourceStatus" | "sourceState" | "sourceProductionDate">;

/** The flags a code must carry: protected exactly when moving, expected exactly when introduced and dated in the range. */
export function inventorySourceFacts(code: SourceFields, window: EligibilityWindow): InventorySourceFacts {
  const eligibility = classifyCodeEligibility(
    { status: code.sourceStatus, state: code.sourceState, productionDate: code.sourceProductionDate },
    window,
  );
  return { expected: eligibility.expected, protected: eligibility.protected };
}

/** Whether a downloaded code's flags follow from its source facts and the inventory's date range. */
export function hasConsistentSourceFacts(code: InventorySnapshotCode, window: EligibilityWindow): boolean {
  const facts = inventorySourceFacts(code, window);
  return facts.expected === code.expected && facts.protected === code.protected;
}

export type InventoryOriginClass = "expected" | "protected" | "known-ineligible";

export function originClassification(code: Pick<InventorySnapshotCode, "sourceState" | "expected" | "protected">): InventoryOriginClass {
  if (code.sourceState === MOVING_BY_UD || code.protected) return "protected";
  return code.expected ? "expected" : "known-ineligible";
}
