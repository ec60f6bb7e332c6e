// Signing an operator in from the local roster. A check answers the
// operator only when the roster it was made against is still the roster
// after it: a roster replaced meanwhile may have dropped or changed them.
import { readOperatorRoster, type Operator, type RosterDb } from "../../store/roster";
import { isPersonnelNumber, isPin } from "./loginInput";
import { dummyPinHash, verifyPinHash } from "./verifyPinHash";

export async function verifyOperatorPin(db: RosterDb, login: string, pin: string): Promise<Operator | null> {
  if (!isPin(pin) || !isPersonnelNumber(login)) return null;
  const before = await readOperatorRoster(db);
  const operator = before.operators.find((o) => o.active && o.login === login);
  const matched = await verifyPinHash(pin, operator?.pinHash ?? dummyPinHash);
  const after = await readOperatorRoster(db);
  return matched && operator && after.generation === before.generation ? operator : null;
}

export async function verifyOperatorBadge(db: RosterDb, badge: string): Promise<Operator | null> {
  if (badge === "") return null;
  const before = await readOperatorRoster(db);
  for (const operator of before.operators) {
    if (!operator.active || operator.badgeHash === null) continue;
    if (!(await verifyPinHash(badge, operator.badgeHash))) continue;
    const after = await readOperatorRoster(db);
    return after.generation === before.generation ? operator : null;
  }
  return null;
}
