// The answer of a recovery pairing: the normal answer with `version` 1 and
// the device's `kind`, checked strictly (no unknown member at any level)
// before the normal check.
import { z } from "zod";
import { boundedList, boundedText, filledText, plainText } from "../../devices/codes/bounded";
import { parseProvisioning, type Provisioning } from "./provisioning";
import { parseEvidenceRecoveryPurpose, parseReplacementFence, passes } from "./replacementWire";

const text = plainText();
const uuid = boundedText(36, z.string().uuid());

/** More operators than any station's roster holds: a longer list is refused, not walked. */
export const MAX_ROSTER_OPERATORS = 10_000;
/** The longest server URL read. */
const MAX_URL_LENGTH = 2048;

export const PairingResponseSchema = z
  .object({
    version: z.literal(1),
    replacement: z.unknown().refine((v) => passes(parseReplacementFence, v)).optional(),
    recovery: z.unknown().refine((v) => passes(parseEvidenceRecoveryPurpose, v)).optional(),
    device: z
      .object({
        id: uuid,
        name: text,
        kind: z.enum(["station", "handheld"]),
        tenantId: filledText(),
        organizationName: text,
        line: z.object({ id: uuid, name: text }).strict().nullable(),
      })
      .strict(),
    credential: z.object({ apiKey: filledText(), serverUrl: boundedText(MAX_URL_LENGTH, z.string().url()) }).strict(),
    operators: boundedList(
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
      MAX_ROSTER_OPERATORS,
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
