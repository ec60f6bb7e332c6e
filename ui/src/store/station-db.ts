// The interface's one handle on the local database `station-mirror.db`.
// `run` and `all` go through the shell's SQL facility; `atomic` goes to the
// native executor, which commits a whole batch in one transaction.
import { invoke as bridgeInvoke } from "../bridge";

export type SqlValue = string | number | boolean | null;

export interface AtomicStatementInput {
  sql: string;
  values?: readonly SqlValue[];
  expectedChanges?: number;
}

// The executor's answer when a statement of a batch changed another number
// of rows than it was told to expect; the batch has then written nothing.
export const EXPECTED_CHANGES_MISSED = "station transaction owner conflict";

export interface StationDb {
  run(sql: string, values?: readonly SqlValue[]): Promise<void>;
  all<Row = Record<string, unknown>>(sql: string, values?: readonly SqlValue[]): Promise<Row[]>;
  atomic(statements: readonly AtomicStatementInput[]): Promise<number[]>;
}

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export const STATION_DATABASE = "sqlite:station-mirror.db";

// Every `run` and `all` of the program run shares the first load's outcome,
// a failure included: a database that could not be opened stays unopened
// until the program restarts.
export function createStationDb(invoke: Invoke = bridgeInvoke): StationDb {
  let loaded: Promise<string> | null = null;
  const open = (): Promise<string> => {
    loaded ??= invoke("plugin:sql|load", { db: STATION_DATABASE }).then((answer) => String(answer));
    return loaded;
  };
  return {
    async run(sql, values = []) {
      const db = await open();
      await invoke("plugin:sql|execute", { db, query: sql, values: [...values] });
    },
    async all<Row>(sql: string, values: readonly SqlValue[] = []) {
      const db = await open();
      return (await invoke("plugin:sql|select", { db, query: sql, values: [...values] })) as Row[];
    },
    async atomic(statements) {
      const batch = statements.map((s) => {
        const entry: { sql: string; values: SqlValue[]; expectedChanges?: number } = {
          sql: s.sql,
          values: [...(s.values ?? [])],
        };
        if (s.expectedChanges !== undefined) entry.expectedChanges = s.expectedChanges;
        return entry;
      });
      return (await invoke("grant_atomic_execute", { statements: batch })) as number[];
    },
  };
}
