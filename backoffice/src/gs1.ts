// GS1 numbers as the seeds and the new-shift route write and check them.

/** The GS1 check digit of the digits before it. */
export function gs1CheckDigit(body: string): number {
  let sum = 0;
  for (let i = 0; i < body.length; i++) {
    const digit = Number(body[body.length - 1 - i]);
    sum += i % 2 === 0 ? digit * 3 : digit;
  }
  return (10 - (sum % 10)) % 10;
}

/** A GTIN-14 from its first 13 digits. */
export function gtin14(first13: string): string {
  if (!/^\d{13}$/.test(first13)) throw new Error("a GTIN-14 starts with 13 digits");
  return first13 + String(gs1CheckDigit(first13));
}
