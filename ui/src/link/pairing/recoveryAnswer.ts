// The answer of a recovery pairing: the normal answer with `version` 1 and
// the device's `kind`, checked strictly (no unknown member at any level)
// before the normal check.
import { z } from "zod";
import { parseProvisioning, type Provisioning } from "./provisioning";
import { parseEvidenceRecoveryPurpose, parseReplacementFence, passes } from "./replacementWire";

const text = z.string();

export const PairingResponseSchema = z
  .object({
    version: z.literal(1),
    replacement: z.unknown().refine((v) => passes(parseReplacementFence, v)).optional(),
    recovery: z.unknown().refine((v) => passes(parseEvidenceRecoveryPurpose, v)).optional(),
    device: z
      .object({
        id: z.string().uuid(),
        name: text,
        kind: z.enum(["station", "handheld"]),
        tenantId: z.string().min(1),
        organizationName: text,
        line: z.object({ id: z.string().uuid(), name: text }).strict().nullable(),
      })
      .strict(),
    credential: z.object({ apiKey: z.string().min(1), serverUrl: z.string().url() }).strict(),
    operators: z.array(
      z
        .object({
          operatorId: text,
          name: text,
          login: text,
          role: text,
          pinHash: text,
          badgeHash: text.nullable(),
          active: z.boolean(),
        })
        .strict(),
    ),
  })
  .strict();

export interface RecoveredProvisioning {
  kind: "station" | "handheld";
  provisioning: Provisioning;
}

/**
 * Both checks of a recovery answer. The strict schema wants `version` and
 * `kind`, the normal check allows neither, so both are taken out before the
 * second check; every other member has to pass both.
 */
export function parseRecoveryAnswer(value: unknown): RecoveredProvisioning | null {
  const checked = PairingResponseSchema.safeParse(value);
  if (!checked.success) return null;
  // Rebuilt from the input, not from zod's output, so the normal check sees
  // the members exactly as the server sent them.
  const { version: _version, ...rest } = value as Record<string, unknown>;
  const { kind: _kind, ...device } = rest.device as Record<string, unknown>;
  const provisioning = parseProvisioning({ ...rest, device });
  return provisioning ? { kind: checked.data.device.kind, provisioning } : null;
}
