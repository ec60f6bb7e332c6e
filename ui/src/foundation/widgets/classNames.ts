/** Joins the non-empty texts among its arguments with single blanks; anything else is skipped. */
export function joinClassNames(...names: unknown[]): string {
  return names.filter((name): name is string => typeof name === "string" && name !== "").join(" ");
}
