// @vitest-environment node
// The checks of a top-up answer: whatever the server sends, the answer is
// either taken in its checked form or refused with one of four texts.
import { describe, expect, it } from "vitest";
import { INVALID_SSCC_BLOCK, INVALID_SSCC_REVOCATION } from "../../store/sscc/pool";
import { checkSsccTopUpAnswer, INVALID_SSCC_ISSUER_PROBLEM, INVALID_SSCC_TOP_UP_RESPONSE } from "./topUp";

const PREFIX = "4607001234"; // serials 0 to 999999
const block = (fields: Record<string, unknown> = {}) => ({ issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 1, toSerial: 100, ...fields });
const answer = (fields: Record<string, unknown> = {}) => ({ blocks: [block()], revokedFrom: [], issuerProblem: null, ...fields });

let deep: unknown = {};
for (let i = 0; i < 10_000; i++) deep = { blocks: deep };

describe("a top-up answer", () => {
  it.each<[string, unknown, string]>([
    ["null", null, INVALID_SSCC_TOP_UP_RESPONSE],
    ["a list", [answer()], INVALID_SSCC_TOP_UP_RESPONSE],
    ["a text", "blocks", INVALID_SSCC_TOP_UP_RESPONSE],
    ["blocks that are not a list", answer({ blocks: { 0: block() } }), INVALID_SSCC_TOP_UP_RESPONSE],
    ["no revocations", { blocks: [], issuerProblem: null }, INVALID_SSCC_TOP_UP_RESPONSE],
    ["deeply nested blocks", deep, INVALID_SSCC_TOP_UP_RESPONSE],
    ["no issuer problem", { blocks: [], revokedFrom: [] }, INVALID_SSCC_ISSUER_PROBLEM],
    ["an unknown issuer problem", answer({ issuerProblem: "gln_missing" }), INVALID_SSCC_ISSUER_PROBLEM],
    ["an issuer problem that is not a text", answer({ issuerProblem: 0 }), INVALID_SSCC_ISSUER_PROBLEM],
    ["a block that is null", answer({ blocks: [null] }), INVALID_SSCC_BLOCK],
    ["a block that is a list", answer({ blocks: [[PREFIX, 0, 1, 100]] }), INVALID_SSCC_BLOCK],
    ["another prefix", answer({ blocks: [block({ issuerPrefix: "4607001235" })] }), INVALID_SSCC_BLOCK],
    ["the prefix as a number", answer({ blocks: [block({ issuerPrefix: 4607001234 })] }), INVALID_SSCC_BLOCK],
    ["pallet serials", answer({ blocks: [block({ extensionDigit: 1 })] }), INVALID_SSCC_BLOCK],
    ["the extension digit as a text", answer({ blocks: [block({ extensionDigit: "0" })] }), INVALID_SSCC_BLOCK],
    ["a serial as a text", answer({ blocks: [block({ fromSerial: "1" })] }), INVALID_SSCC_BLOCK],
    ["a fractional serial", answer({ blocks: [block({ toSerial: 99.5 })] }), INVALID_SSCC_BLOCK],
    ["a serial beyond safe integers", answer({ blocks: [block({ toSerial: 2 ** 53 })] }), INVALID_SSCC_BLOCK],
    ["a negative first serial", answer({ blocks: [block({ fromSerial: -1 })] }), INVALID_SSCC_BLOCK],
    ["a last serial before the first", answer({ blocks: [block({ fromSerial: 10, toSerial: 9 })] }), INVALID_SSCC_BLOCK],
    ["progress before the block", answer({ blocks: [block({ consumedThroughSerial: -1 })] }), INVALID_SSCC_BLOCK],
    ["progress past the block", answer({ blocks: [block({ consumedThroughSerial: 101 })] }), INVALID_SSCC_BLOCK],
    ["progress as a text", answer({ blocks: [block({ consumedThroughSerial: "50" })] }), INVALID_SSCC_BLOCK],
    ["a serial with more digits than the prefix leaves", answer({ blocks: [block({ toSerial: 1_000_000 })] }), INVALID_SSCC_BLOCK],
    ["a good block after a bad one", answer({ blocks: [block({ toSerial: 0 }), block()] }), INVALID_SSCC_BLOCK],
    ["a negative revocation", answer({ revokedFrom: [-1] }), INVALID_SSCC_REVOCATION],
    ["a revocation as a text", answer({ revokedFrom: ["1"] }), INVALID_SSCC_REVOCATION],
    ["a fractional revocation", answer({ revokedFrom: [1.5] }), INVALID_SSCC_REVOCATION],
    ["a revocation that is null", answer({ revokedFrom: [null] }), INVALID_SSCC_REVOCATION],
  ])("with %s is refused", (_name, value, message) => {
    expect(() => checkSsccTopUpAnswer(value, PREFIX)).toThrow(new Error(message));
  });

  it("with a prefix too long to make any SSCC refuses every block", () => {
    const prefix = "4607001234567";
    expect(() => checkSsccTopUpAnswer(answer({ blocks: [block({ issuerPrefix: prefix, toSerial: 1 })] }), prefix)).toThrow(INVALID_SSCC_BLOCK);
  });

  it("is taken in its checked form: progress absent becomes null, other members are dropped", () => {
    const taken = checkSsccTopUpAnswer(
      {
        blocks: [block({ note: "x" }), block({ fromSerial: 0, toSerial: 999_999, consumedThroughSerial: -1 }), block({ consumedThroughSerial: 100 })],
        revokedFrom: [0, 7],
        issuerProblem: "org_gln_missing",
        extra: true,
      },
      PREFIX,
    );
    expect(taken).toEqual({
      blocks: [
        { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 1, toSerial: 100, consumedThroughSerial: null },
        { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 0, toSerial: 999_999, consumedThroughSerial: -1 },
        { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 1, toSerial: 100, consumedThroughSerial: 100 },
      ],
      revokedFrom: [0, 7],
      issuerProblem: "org_gln_missing",
    });
  });

  it("takes a long answer whole", () => {
    const blocks = Array.from({ length: 50_000 }, (_, i) => block({ fromSerial: i * 10, toSerial: i * 10 + 9 }));
    expect(checkSsccTopUpAnswer(answer({ blocks, revokedFrom: blocks.map((b) => b.fromSerial) }), PREFIX).blocks).toHaveLength(50_000);
  });
});
