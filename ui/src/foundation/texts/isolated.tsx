// Names from the server shown inside a line of other text. A name may hold
// direction controls (U+202E and the like); inside a `bdi` they act on the
// name alone, never on the label, number or sentence around it.
import { Fragment, type ReactNode } from "react";

const OPEN = "\uE000";
const CLOSE = "\uE001";
const SLOT = /\uE000(\d+)\uE001/;

/** A server-given text shown isolated from its neighbours. */
export function Isolated({ children }: { children: string | null | undefined }) {
  return <bdi>{children}</bdi>;
}

/** A stand-in value for a text's placeholder, replaced by `withIsolated`. */
export function isolatedSlot(index: number): string {
  return `${OPEN}${index}${CLOSE}`;
}

/** The text with each `isolatedSlot(i)` replaced by `values[i]` inside a `bdi`. */
export function withIsolated(text: string, values: readonly string[]): ReactNode {
  const parts = text.split(SLOT);
  return parts.map((part, i) => (i % 2 === 0 ? <Fragment key={i}>{part}</Fragment> : <bdi key={i}>{values[Number(part)] ?? ""}</bdi>));
}
