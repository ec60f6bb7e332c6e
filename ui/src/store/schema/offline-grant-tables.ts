// The offline-grant store: installation (owner, mode, configuration,
// keysets, retired key ids, grants, frozen task snapshots, the trusted-clock
// anchor), admissions and decisions with their budget consumption, and the
// readiness report outbox. Installed state changes only through command
// rows: each command table's trigger checks the command and applies it in
// the inserting transaction, or aborts with its refusal text so nothing of
// the command is left.
//
// A command whose payload members are not of their types is refused like a
// stale one (keyset, configuration and install commands with their stale
// text, admissions and events as another owner's): nothing it carries can be
// trusted to be newer or to belong to the installed owner. Every member is
// type-checked before it is compared, because SQLite would otherwise compare
// the text "5" equal to the number 5 in an integer column.
//
// Written for SQLite 3.40: no function or syntax of a later release.

export const P = "NEW.payload_json";

/** The JSON value at `path` of `json` has the JSON type `type` (never NULL). */
export const isType = (json: string, path: string, type: string) => `json_type(${json}, '${path}') IS '${type}'`;
export const at = (json: string, path: string) => `json_extract(${json}, '${path}')`;

const isText = (json: string, path: string) => isType(json, path, "text");
const isCount = (json: string, path: string) => `(${isType(json, path, "integer")} AND ${at(json, path)} >= 0)`;
const isTextOrNull = (json: string, path: string) => `COALESCE(json_type(${json}, '${path}'), 'null') IN ('text', 'null')`;

/** The payload's `owner` is a grant owner: three texts and a positive integer epoch. */
export const ownerIsWellFormed = (json: string = P) =>
  `(${isText(json, "$.owner.tenantId")} AND ${isText(json, "$.owner.deviceId")} AND ${isText(json, "$.owner.kind")}` +
  ` AND ${isType(json, "$.owner.credentialEpoch", "integer")} AND ${at(json, "$.owner.credentialEpoch")} > 0)`;

/** The row `alias` belongs to the payload owner's tenant, device and kind. */
const sameIdentity = (alias: string, json: string = P) =>
  `${alias}.tenant_id = ${at(json, "$.owner.tenantId")} AND ${alias}.device_id = ${at(json, "$.owner.deviceId")}` +
  ` AND ${alias}.owner_kind = ${at(json, "$.owner.kind")}`;

/** The row `alias` belongs to the payload owner, epoch included. */
export const sameOwner = (alias: string, json: string = P) =>
  `${ownerIsWellFormed(json)} AND ${sameIdentity(alias, json)} AND ${alias}.credential_epoch = ${at(json, "$.owner.credentialEpoch")}`;

/** The stored grant `alias` was issued to the payload owner. */
export const grantOfOwner = (alias: string, json: string = P) =>
  `${ownerIsWellFormed(json)}` +
  ` AND json_extract(${alias}.grant_json, '$.tenantId') IS ${at(json, "$.owner.tenantId")}` +
  ` AND json_extract(${alias}.grant_json, '$.deviceId') IS ${at(json, "$.owner.deviceId")}` +
  ` AND json_extract(${alias}.grant_json, '$.kind') IS ${at(json, "$.owner.kind")}` +
  ` AND json_type(${alias}.grant_json, '$.credentialEpoch') IS 'integer'` +
  ` AND json_extract(${alias}.grant_json, '$.credentialEpoch') = ${at(json, "$.owner.credentialEpoch")}`;

const isMode = (json: string) => `${at(json, "$.mode")} IN ('observe', 'strict') AND ${isText(json, "$.mode")}`;

const raise = (text: string, condition: string) => `  SELECT RAISE(ABORT, '${text}') WHERE ${condition};`;
const refuseUnless = (text: string, condition: string) => raise(text, `(${condition}) IS NOT 1`);

// A keyset object at `base`: origin, revision, the keyset as JSON text and
// the retired key ids.
const keysetIsWellFormed = (base: string) =>
  `${isType(P, base, "object")} AND ${isText(P, `${base}.origin`)} AND ${isText(P, `${base}.revision`)}` +
  ` AND ${isText(P, `${base}.json`)} AND json_valid(${at(P, `${base}.json`)}) IS 1` +
  ` AND ${isType(P, `${base}.retiredKids`, "array")}` +
  ` AND NOT EXISTS (SELECT 1 FROM json_each(${P}, '${base}.retiredKids') WHERE type IS NOT 'text')`;

// Stores the keyset of its origin and adds its retired key ids (pairs
// already listed keep their first sequence).
const keysetUpsert = (base: string, when: string) => `  INSERT INTO offline_grant_keysets (origin, revision, keyset_json)
  SELECT ${at(P, `${base}.origin`)}, ${at(P, `${base}.revision`)}, ${at(P, `${base}.json`)}
  WHERE ${when}
  ON CONFLICT (origin) DO UPDATE SET revision = excluded.revision, keyset_json = excluded.keyset_json;
  INSERT INTO offline_grant_retired_kids (origin, kid, retired_sequence)
  SELECT DISTINCT ${at(P, `${base}.origin`)}, k.value, NEW.request_sequence
  FROM json_each(${P}, '${base}.retiredKids') k
  WHERE ${when} AND NOT EXISTS (
    SELECT 1 FROM offline_grant_retired_kids r WHERE r.origin = ${at(P, `${base}.origin`)} AND r.kid = k.value
  );`;

// A retired key signs nothing any more: its grants go at once, also those
// installed earlier.
const retiredGrantsDelete = (base: string, when: string) => `  DELETE FROM offline_grant_grants
  WHERE ${when} AND kid IN (SELECT kid FROM offline_grant_retired_kids WHERE origin = ${at(P, `${base}.origin`)});`;

const configurationIsWellFormed = [
  ownerIsWellFormed(),
  isMode(P),
  isTextOrNull(P, "$.policyRevision"),
  isCount(P, "$.serverTime"),
  `(COALESCE(json_type(${P}, '$.clock'), 'null') = 'null' OR (${isType(P, "$.clock", "object")}` +
    ` AND ${isCount(P, "$.clock.monotonicMs")} AND ${isText(P, "$.clock.bootId")} AND ${isCount(P, "$.clock.wallMs")}))`,
  `(COALESCE(json_type(${P}, '$.keyset'), 'null') = 'null' OR (${keysetIsWellFormed("$.keyset")}))`,
].join("\n    AND ");

const grantEntriesAreWellFormed = `${isType(P, "$.grants", "array")} AND NOT EXISTS (
      SELECT 1 FROM json_each(${P}, '$.grants') g
      WHERE (${isType("g.value", "$.grantId", "text")} AND ${isType("g.value", "$.kid", "text")}
        AND ${isType("g.value", "$.compact", "text")} AND ${isType("g.value", "$.json", "text")}
        AND json_valid(json_extract(g.value, '$.json')) IS 1
        AND ${isType("g.value", "$.credentialEpoch", "integer")}) IS NOT 1
    )`;

const snapshotEntriesAreWellFormed = `${isType(P, "$.snapshots", "array")} AND NOT EXISTS (
      SELECT 1 FROM json_each(${P}, '$.snapshots') s
      WHERE (${isType("s.value", "$.taskKind", "text")} AND ${isType("s.value", "$.taskId", "text")}
        AND ${isType("s.value", "$.snapshotDigest", "text")} AND ${isType("s.value", "$.canonical", "text")}
        AND ${isType("s.value", "$.scopeJson", "text")} AND json_valid(json_extract(s.value, '$.scopeJson')) IS 1) IS NOT 1
    )`;

const installIsWellFormed = [
  ownerIsWellFormed(),
  isMode(P),
  keysetIsWellFormed("$.keyset"),
  grantEntriesAreWellFormed,
  snapshotEntriesAreWellFormed,
  `${isType(P, "$.clock", "object")} AND ${isCount(P, "$.clock.serverMs")} AND ${isCount(P, "$.clock.monotonicMs")}` +
    ` AND ${isText(P, "$.clock.bootId")} AND ${isCount(P, "$.clock.wallMs")}`,
].join("\n    AND ");

const ownerColumns = `${at(P, "$.owner.tenantId")}, ${at(P, "$.owner.deviceId")}, ${at(P, "$.owner.kind")}, ${at(P, "$.owner.credentialEpoch")}`;

// The anchor taken from a server time and a clock sample; the high-water
// mark never goes down.
const clockUpsert = (serverMs: string, when: string) => `  INSERT INTO offline_grant_clock (id, server_ms, monotonic_ms, boot_id, high_water_ms, wall_high_water_ms)
  SELECT 1, ${serverMs}, ${at(P, "$.clock.monotonicMs")}, ${at(P, "$.clock.bootId")}, ${serverMs}, ${at(P, "$.clock.wallMs")}
  WHERE ${when}
  ON CONFLICT (id) DO UPDATE SET
    server_ms = excluded.server_ms,
    monotonic_ms = excluded.monotonic_ms,
    boot_id = excluded.boot_id,
    wall_high_water_ms = excluded.wall_high_water_ms,
    high_water_ms = MAX(offline_grant_clock.high_water_ms, excluded.server_ms);`;

/**
 * The local task is still the one the scope describes: an active shift with
 * an equal execution scope, or an inventory whose active snapshot is the
 * scope's. Other task kinds have no local task here and never match.
 */
export const executionMatches = (json: string = P) => `CASE ${at(json, "$.taskKind")}
      WHEN 'shift' THEN EXISTS (
        SELECT 1 FROM shift_mirror m
        WHERE m.id = ${at(json, "$.taskId")} AND m.status = 'active' AND ${isType(json, "$.executionScope", "object")}
          AND CASE WHEN json_valid(m.execution_scope_json) THEN json(m.execution_scope_json) = ${at(json, "$.executionScope")} ELSE 0 END
      )
      WHEN 'inventory' THEN EXISTS (
        SELECT 1 FROM inventory_task_mirror t
        WHERE t.inventory_id = ${at(json, "$.taskId")} AND ${isType(json, "$.executionScope", "object")}
          AND t.active_snapshot_id = ${at(json, "$.executionScope.snapshotId")}
          AND t.active_combined_digest = ${at(json, "$.executionScope.combinedDigest")}
          AND t.active_content_digest = ${at(json, "$.executionScope.contentDigest")}
          AND CASE WHEN json_valid(t.active_manifest_json) THEN json(t.active_manifest_json) = json(${at(json, "$.executionScope.manifest")}) ELSE 0 END
      )
      ELSE 0
    END`;

const admissionClockMatches = `EXISTS (
      SELECT 1 FROM offline_grant_clock k
      WHERE k.id = 1
        AND ${isType(P, "$.clock", "object")}
        AND ${isType(P, "$.clock.serverMs", "integer")} AND k.server_ms = ${at(P, "$.clock.serverMs")}
        AND ${isType(P, "$.clock.monotonicMs", "integer")} AND k.monotonic_ms = ${at(P, "$.clock.monotonicMs")}
        AND ${isText(P, "$.clock.bootId")} AND k.boot_id = ${at(P, "$.clock.bootId")}
        AND ${isType(P, "$.clock.highWaterMs", "integer")} AND k.high_water_ms = ${at(P, "$.clock.highWaterMs")}
        AND ${isType(P, "$.clock.wallHighWaterMs", "integer")} AND k.wall_high_water_ms = ${at(P, "$.clock.wallHighWaterMs")}
        AND ${isText(P, "$.sample.bootId")} AND ${at(P, "$.sample.bootId")} = k.boot_id
        AND ${isType(P, "$.sample.monotonicMs", "integer")} AND ${at(P, "$.sample.monotonicMs")} >= k.monotonic_ms
        AND ${isType(P, "$.sample.wallMs", "integer")} AND ${at(P, "$.sample.wallMs")} >= k.wall_high_water_ms
        AND ${at(P, "$.admittedAt")} = k.server_ms + ${at(P, "$.sample.monotonicMs")} - k.monotonic_ms
        AND ${at(P, "$.admittedAt")} >= k.high_water_ms
    )`;

const admissionTaskGrantHolds = `EXISTS (
      SELECT 1 FROM offline_grant_grants g
      JOIN offline_grant_snapshots sn
        ON sn.task_kind = ${at(P, "$.taskKind")} AND sn.task_id = ${at(P, "$.taskId")} AND sn.snapshot_digest = ${at(P, "$.snapshotDigest")}
      WHERE json_extract(g.grant_json, '$.kindOfGrant') = 'task'
        AND json_extract(g.grant_json, '$.taskKind') = ${at(P, "$.taskKind")}
        AND json_extract(g.grant_json, '$.taskId') = ${at(P, "$.taskId")}
        AND json_extract(g.grant_json, '$.snapshotDigest') = ${at(P, "$.snapshotDigest")}
        AND ${grantOfOwner("g")}
        AND ${isText(P, "$.signedScopeJson")} AND sn.scope_json = ${at(P, "$.signedScopeJson")}
        AND ${isType(P, "$.admittedAt", "integer")}
        AND json_extract(g.grant_json, '$.notBefore') <= ${at(P, "$.admittedAt")}
        AND ${at(P, "$.admittedAt")} < json_extract(g.grant_json, '$.completeNotAfter')
        AND EXISTS (SELECT 1 FROM json_each(g.grant_json, '$.eventTypes') WHERE value = ${at(P, "$.eventType")})
        AND ${isText(P, "$.capability")} AND ${at(P, "$.capability")} = ${at(P, "$.taskKind")} || '.start.v1'
    )`;

const admissionDeviceGrantHolds = `EXISTS (
      SELECT 1 FROM offline_grant_grants g
      WHERE json_extract(g.grant_json, '$.kindOfGrant') = 'device'
        AND ${grantOfOwner("g")}
        AND EXISTS (SELECT 1 FROM json_each(g.grant_json, '$.capabilities') WHERE value = ${at(P, "$.capability")})
        AND json_extract(g.grant_json, '$.notBefore') <= ${at(P, "$.admittedAt")}
        AND ${at(P, "$.admittedAt")} < json_extract(g.grant_json, '$.startNotAfter')
    )`;

const eventIsWellFormed = [
  ownerIsWellFormed(),
  isMode(P),
  isText(P, "$.grantId"),
  isText(P, "$.taskKind"),
  isText(P, "$.taskId"),
  isText(P, "$.snapshotDigest"),
  isText(P, "$.eventDigest"),
  `${isText(P, "$.resultJson")} AND json_valid(${at(P, "$.resultJson")}) IS 1`,
].join("\n    AND ");

// The roster slot shown to operators, and whether the roster is blocked
// while the credential goes through recovery.
const ROSTER_SLOT = "COALESCE((SELECT value FROM station_meta WHERE key = 'operators_slot'), 'a')";
const ROSTER_BLOCKED = "COALESCE((SELECT value FROM station_meta WHERE key = 'operators_blocked'), '0')";

const operatorIsActive = `${isText(P, "$.operatorId")} AND ${ROSTER_BLOCKED} <> '1' AND (
      EXISTS (SELECT 1 FROM operators_mirror o WHERE ${ROSTER_SLOT} <> 'b' AND o.operator_id = ${at(P, "$.operatorId")} AND o.active = 1)
      OR EXISTS (SELECT 1 FROM operators_mirror_b o WHERE ${ROSTER_SLOT} = 'b' AND o.operator_id = ${at(P, "$.operatorId")} AND o.active = 1)
    )`;

const consumptionKey = (line: string) =>
  `c.tenant_id = ${at(P, "$.owner.tenantId")} AND c.device_id = ${at(P, "$.owner.deviceId")}` +
  ` AND c.task_kind = ${at(P, "$.taskKind")} AND c.task_id = ${at(P, "$.taskId")}` +
  ` AND c.snapshot_digest = ${at(P, "$.snapshotDigest")} AND c.budget_line_id = ${line}`;

const NAMED_GRANT = `g.grant_id = ${at(P, "$.grantId")} AND ${at(P, "$.grantId")} <> 'missing'`;

// The budget check made with the decision: every cost entry is a
// non-negative integer, named once, with a line of the same id in the named
// grant's budget and room for it beside what this task has consumed.
const costFits = `(EXISTS (SELECT 1 FROM offline_grant_grants g WHERE ${NAMED_GRANT})
      AND ${isType(P, "$.cost", "object")}
      AND NOT EXISTS (SELECT 1 FROM json_each(${P}, '$.cost') GROUP BY key HAVING COUNT(*) > 1)
      AND NOT EXISTS (
        SELECT 1 FROM json_each(${P}, '$.cost') e
        WHERE NOT (
          e.type = 'integer' AND e.value >= 0 AND e.value <= 9007199254740991
          AND EXISTS (
            SELECT 1 FROM offline_grant_grants g, json_each(g.grant_json, '$.budget') b
            WHERE ${NAMED_GRANT}
              AND json_extract(b.value, '$.id') = e.key
              AND json_type(b.value, '$.maximum') = 'integer'
              AND e.value <= json_extract(b.value, '$.maximum')
                - COALESCE((SELECT c.consumed FROM offline_grant_consumption c WHERE ${consumptionKey("e.key")}), 0)
          )
        )
      ))`;

const PRE_ALLOWED = isType(P, "$.preDecision.allow", "true");

// The event's decision commits (consumption and clock marks) only when the
// pre-decision allowed and the recorded reason is null.
const EVENT_COMMITS = `${PRE_ALLOWED} AND EXISTS (
    SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = NEW.event_id AND json_type(d.decision_json, '$.reason') = 'null'
  )`;

const raiseMarkTo = (column: string, path: string) =>
  `${column} = MAX(${column}, CASE WHEN ${isType(P, path, "integer")} THEN ${at(P, path)} ELSE ${column} END)`;

const installStateTable = (name: string, extra = "") => `CREATE TABLE IF NOT EXISTS ${name} (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  owner_kind TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL,
  request_sequence INTEGER NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('observe', 'strict')),${extra}
  CHECK (credential_epoch > 0 AND request_sequence >= 0)
)`;

const commandTable = (name: string, key: string) => `CREATE TABLE IF NOT EXISTS ${name} (
  ${key} PRIMARY KEY,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json))
)`;

// Moving the device recovery row into sealing, sealed or an unresolved
// owner, from the recovery side's phase update.
const SEALING_PHASE = "NEW.phase IN ('sealing', 'sealed', 'owner_unresolved')";

// The body of the install trigger, after its name; one text for its first
// create and for the plain create that replaces an earlier stored form.
const INSTALL_APPLY = `
AFTER INSERT ON offline_grant_install_commands
BEGIN
${raise(
  "OFFLINE_GRANT_STALE_INSTALL",
  "NEW.request_sequence <= COALESCE((SELECT request_sequence FROM offline_grant_install_state WHERE id = 1), -1)",
)}
${refuseUnless("OFFLINE_GRANT_STALE_INSTALL", installIsWellFormed)}
${raise(
  "OFFLINE_GRANT_STALE_EPOCH",
  `EXISTS (SELECT 1 FROM offline_grant_install_state s WHERE s.id = 1 AND ${sameIdentity("s")} AND s.credential_epoch > ${at(P, "$.owner.credentialEpoch")})`,
)}
  INSERT INTO offline_grant_install_state (id, tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode)
  SELECT 1, ${ownerColumns}, NEW.request_sequence,
    COALESCE((SELECT c.mode FROM offline_grant_configuration c WHERE c.id = 1 AND ${sameOwner("c")}), ${at(P, "$.mode")})
  WHERE 1
  ON CONFLICT (id) DO UPDATE SET
    tenant_id = excluded.tenant_id,
    device_id = excluded.device_id,
    owner_kind = excluded.owner_kind,
    credential_epoch = excluded.credential_epoch,
    request_sequence = excluded.request_sequence,
    mode = excluded.mode;
${keysetUpsert("$.keyset", "1")}
${raise(
  "OFFLINE_GRANT_ID_COLLISION",
  `EXISTS (
    SELECT 1 FROM json_each(${P}, '$.grants') g
    JOIN offline_grant_grants s ON s.grant_id = json_extract(g.value, '$.grantId')
    WHERE s.compact IS NOT json_extract(g.value, '$.compact')
  ) OR EXISTS (
    SELECT 1 FROM json_each(${P}, '$.grants') a, json_each(${P}, '$.grants') b
    WHERE json_extract(a.value, '$.grantId') = json_extract(b.value, '$.grantId')
      AND json_extract(a.value, '$.compact') IS NOT json_extract(b.value, '$.compact')
  )`,
)}
${raise(
  "OFFLINE_GRANT_SNAPSHOT_COLLISION",
  `EXISTS (
    SELECT 1 FROM json_each(${P}, '$.snapshots') n
    JOIN offline_grant_snapshots s
      ON s.task_kind = json_extract(n.value, '$.taskKind') AND s.task_id = json_extract(n.value, '$.taskId')
      AND s.snapshot_digest = json_extract(n.value, '$.snapshotDigest')
    WHERE s.canonical IS NOT json_extract(n.value, '$.canonical')
  ) OR EXISTS (
    SELECT 1 FROM json_each(${P}, '$.snapshots') a, json_each(${P}, '$.snapshots') b
    WHERE json_extract(a.value, '$.taskKind') = json_extract(b.value, '$.taskKind')
      AND json_extract(a.value, '$.taskId') = json_extract(b.value, '$.taskId')
      AND json_extract(a.value, '$.snapshotDigest') = json_extract(b.value, '$.snapshotDigest')
      AND json_extract(a.value, '$.canonical') IS NOT json_extract(b.value, '$.canonical')
  )`,
)}
${retiredGrantsDelete("$.keyset", "1")}
  INSERT INTO offline_grant_grants (grant_id, kid, compact, grant_json, credential_epoch, installed_sequence)
  SELECT json_extract(g.value, '$.grantId'), json_extract(g.value, '$.kid'), json_extract(g.value, '$.compact'),
    json_extract(g.value, '$.json'), json_extract(g.value, '$.credentialEpoch'), NEW.request_sequence
  FROM json_each(${P}, '$.grants') g
  WHERE NOT EXISTS (
      SELECT 1 FROM offline_grant_retired_kids r
      WHERE r.origin = ${at(P, "$.keyset.origin")} AND r.kid = json_extract(g.value, '$.kid')
    )
    AND NOT EXISTS (SELECT 1 FROM offline_grant_grants s WHERE s.grant_id = json_extract(g.value, '$.grantId'))
  GROUP BY json_extract(g.value, '$.grantId');
  INSERT INTO offline_grant_snapshots (task_kind, task_id, snapshot_digest, canonical, scope_json, installed_sequence)
  SELECT json_extract(n.value, '$.taskKind'), json_extract(n.value, '$.taskId'), json_extract(n.value, '$.snapshotDigest'),
    json_extract(n.value, '$.canonical'), json_extract(n.value, '$.scopeJson'), NEW.request_sequence
  FROM json_each(${P}, '$.snapshots') n
  WHERE NOT EXISTS (
    SELECT 1 FROM offline_grant_snapshots s
    WHERE s.task_kind = json_extract(n.value, '$.taskKind') AND s.task_id = json_extract(n.value, '$.taskId')
      AND s.snapshot_digest = json_extract(n.value, '$.snapshotDigest')
  )
  GROUP BY json_extract(n.value, '$.taskKind'), json_extract(n.value, '$.taskId'), json_extract(n.value, '$.snapshotDigest');
${clockUpsert(at(P, "$.clock.serverMs"), "1")}
END`;

export const OFFLINE_GRANT_TABLES_SQL: Readonly<Record<number, string>> = {
  // The floor's plain write paths read this row to learn whether grants are
  // installed (the row exists) before they write without a grant.
  243: installStateTable("offline_grant_install_state"),
  244: installStateTable("offline_grant_configuration", "\n  policy_revision TEXT,"),
  245: `CREATE TABLE IF NOT EXISTS offline_grant_keysets (
  origin TEXT PRIMARY KEY,
  revision TEXT NOT NULL,
  keyset_json TEXT NOT NULL CHECK (json_valid(keyset_json))
)`,
  246: `CREATE TABLE IF NOT EXISTS offline_grant_retired_kids (
  origin TEXT NOT NULL,
  kid TEXT NOT NULL,
  retired_sequence INTEGER NOT NULL,
  PRIMARY KEY (origin, kid)
)`,
  247: `CREATE TABLE IF NOT EXISTS offline_grant_grants (
  grant_id TEXT PRIMARY KEY,
  kid TEXT NOT NULL,
  compact TEXT NOT NULL UNIQUE,
  grant_json TEXT NOT NULL CHECK (json_valid(grant_json)),
  credential_epoch INTEGER NOT NULL,
  installed_sequence INTEGER NOT NULL
)`,
  248: `CREATE TABLE IF NOT EXISTS offline_grant_snapshots (
  task_kind TEXT NOT NULL,
  task_id TEXT NOT NULL,
  snapshot_digest TEXT NOT NULL,
  canonical TEXT NOT NULL,
  scope_json TEXT NOT NULL CHECK (json_valid(scope_json)),
  installed_sequence INTEGER NOT NULL,
  PRIMARY KEY (task_kind, task_id, snapshot_digest)
)`,
  249: `CREATE TABLE IF NOT EXISTS offline_grant_clock (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  server_ms INTEGER NOT NULL,
  monotonic_ms INTEGER NOT NULL,
  boot_id TEXT NOT NULL,
  high_water_ms INTEGER NOT NULL,
  wall_high_water_ms INTEGER NOT NULL,
  CHECK (server_ms >= 0 AND monotonic_ms >= 0 AND high_water_ms >= server_ms AND wall_high_water_ms >= 0)
)`,
  // The epoch is not part of the key: a task's budget stays spent across a
  // new credential epoch.
  250: `CREATE TABLE IF NOT EXISTS offline_grant_consumption (
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL,
  task_kind TEXT NOT NULL,
  task_id TEXT NOT NULL,
  snapshot_digest TEXT NOT NULL,
  budget_line_id TEXT NOT NULL,
  consumed INTEGER NOT NULL CHECK (consumed >= 0),
  PRIMARY KEY (tenant_id, device_id, task_kind, task_id, snapshot_digest, budget_line_id)
)`,
  251: `CREATE TABLE IF NOT EXISTS offline_grant_decisions (
  event_id TEXT PRIMARY KEY,
  event_digest TEXT NOT NULL,
  decision_json TEXT NOT NULL CHECK (json_valid(decision_json)),
  result_json TEXT NOT NULL CHECK (json_valid(result_json)),
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)`,
  252: commandTable("offline_grant_install_commands", "request_sequence INTEGER"),
  253: commandTable("offline_grant_keyset_commands", "request_sequence INTEGER"),
  254: `CREATE TRIGGER IF NOT EXISTS offline_grant_keyset_apply
AFTER INSERT ON offline_grant_keyset_commands
BEGIN
${raise("OFFLINE_GRANT_STALE_KEYSET", "EXISTS (SELECT 1 FROM offline_grant_keyset_commands WHERE request_sequence > NEW.request_sequence)")}
${refuseUnless("OFFLINE_GRANT_STALE_KEYSET", keysetIsWellFormed("$"))}
${keysetUpsert("$", "1")}
${retiredGrantsDelete("$", "1")}
END`,
  255: commandTable("offline_grant_configuration_commands", "request_sequence INTEGER"),
  // A configuration row is never deleted. Its epoch is compared only with a
  // configuration of the same tenant, device and kind: a station enrolled
  // again as another device or tenant starts at its own, possibly lower,
  // epoch and replaces the other owner's row.
  256: `CREATE TRIGGER IF NOT EXISTS offline_grant_configuration_apply
AFTER INSERT ON offline_grant_configuration_commands
BEGIN
${raise("OFFLINE_GRANT_STALE_CONFIGURATION", "EXISTS (SELECT 1 FROM offline_grant_configuration_commands WHERE request_sequence > NEW.request_sequence)")}
${refuseUnless("OFFLINE_GRANT_STALE_CONFIGURATION", configurationIsWellFormed)}
${raise(
  "OFFLINE_GRANT_STALE_EPOCH",
  `EXISTS (SELECT 1 FROM offline_grant_configuration c WHERE c.id = 1 AND ${sameIdentity("c")} AND c.credential_epoch > ${at(P, "$.owner.credentialEpoch")})`,
)}
  INSERT INTO offline_grant_configuration (id, tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode, policy_revision)
  SELECT 1, ${ownerColumns}, NEW.request_sequence,
    CASE WHEN ${isText(P, "$.policyRevision")} THEN ${at(P, "$.mode")} ELSE COALESCE(
      (SELECT c.mode FROM offline_grant_configuration c WHERE c.id = 1 AND ${sameIdentity("c")}),
      (SELECT s.mode FROM offline_grant_install_state s WHERE s.id = 1),
      'observe'
    ) END,
    ${at(P, "$.policyRevision")}
  WHERE 1
  ON CONFLICT (id) DO UPDATE SET
    tenant_id = excluded.tenant_id,
    device_id = excluded.device_id,
    owner_kind = excluded.owner_kind,
    credential_epoch = excluded.credential_epoch,
    request_sequence = excluded.request_sequence,
    mode = excluded.mode,
    policy_revision = excluded.policy_revision;
  INSERT INTO offline_grant_install_state (id, tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode)
  SELECT 1, ${ownerColumns}, NEW.request_sequence, (SELECT mode FROM offline_grant_configuration WHERE id = 1)
  WHERE 1
  ON CONFLICT (id) DO UPDATE SET
    credential_epoch = excluded.credential_epoch,
    request_sequence = MAX(offline_grant_install_state.request_sequence, excluded.request_sequence),
    mode = excluded.mode
  WHERE offline_grant_install_state.tenant_id = excluded.tenant_id
    AND offline_grant_install_state.device_id = excluded.device_id
    AND offline_grant_install_state.owner_kind = excluded.owner_kind
    AND offline_grant_install_state.credential_epoch <= excluded.credential_epoch;
${clockUpsert(
  at(P, "$.serverTime"),
  `${isType(P, "$.clock", "object")} AND EXISTS (SELECT 1 FROM offline_grant_install_state s WHERE s.id = 1 AND ${sameIdentity("s")})`,
)}
${keysetUpsert("$.keyset", isType(P, "$.keyset", "object"))}
${retiredGrantsDelete("$.keyset", isType(P, "$.keyset", "object"))}
END`,
  // An install's epoch is compared only with an install state of the same
  // tenant, device and kind, as the configuration's is: a station enrolled
  // again as another device or tenant starts at its own, possibly lower,
  // epoch. A station whose database holds the earlier form of this trigger
  // gets it replaced by the drop-and-create pair at the end of the list.
  257: `CREATE TRIGGER IF NOT EXISTS offline_grant_install_apply${INSTALL_APPLY}`,
  258: `CREATE TABLE IF NOT EXISTS offline_grant_task_admissions (
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  owner_kind TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL,
  task_kind TEXT NOT NULL,
  task_id TEXT NOT NULL,
  snapshot_digest TEXT NOT NULL,
  admitted_at INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, device_id, owner_kind, credential_epoch, task_kind, task_id, snapshot_digest)
)`,
  259: commandTable("offline_grant_task_admission_commands", "admission_id TEXT"),
  // Only strict mode writes admissions.
  260: `CREATE TRIGGER IF NOT EXISTS offline_grant_task_admission_apply
AFTER INSERT ON offline_grant_task_admission_commands
BEGIN
${refuseUnless(
  "OFFLINE_GRANT_STALE_OWNER",
  `${isText(P, "$.taskKind")} AND ${isText(P, "$.taskId")} AND ${isText(P, "$.snapshotDigest")} AND EXISTS (
    SELECT 1 FROM offline_grant_install_state s, offline_grant_configuration c
    WHERE s.id = 1 AND c.id = 1 AND ${sameOwner("s")} AND ${sameOwner("c")}
      AND ${isText(P, "$.mode")} AND s.mode = ${at(P, "$.mode")} AND s.mode = 'strict' AND c.mode = s.mode
  )`,
)}
${refuseUnless("OFFLINE_GRANT_STALE_TASK", admissionTaskGrantHolds)}
${refuseUnless("OFFLINE_GRANT_EXECUTION_CHANGED", executionMatches())}
${refuseUnless("OFFLINE_GRANT_CLOCK_CHANGED", admissionClockMatches)}
${refuseUnless("OFFLINE_GRANT_NEW_WORK_DENIED", admissionDeviceGrantHolds)}
  INSERT INTO offline_grant_task_admissions (tenant_id, device_id, owner_kind, credential_epoch, task_kind, task_id, snapshot_digest, admitted_at)
  SELECT ${ownerColumns}, ${at(P, "$.taskKind")}, ${at(P, "$.taskId")}, ${at(P, "$.snapshotDigest")}, ${at(P, "$.admittedAt")}
  WHERE NOT EXISTS (
    SELECT 1 FROM offline_grant_task_admissions a
    WHERE ${sameOwner("a")} AND a.task_kind = ${at(P, "$.taskKind")} AND a.task_id = ${at(P, "$.taskId")}
      AND a.snapshot_digest = ${at(P, "$.snapshotDigest")}
  );
  UPDATE offline_grant_clock SET
    high_water_ms = MAX(high_water_ms, ${at(P, "$.admittedAt")}),
    wall_high_water_ms = MAX(wall_high_water_ms, ${at(P, "$.sample.wallMs")})
  WHERE id = 1;
END`,
  261: commandTable("offline_grant_event_commands", "event_id TEXT"),
  // The final decision: the engine's pre-decision, with the budget checked
  // again against the named grant and the consumption read in this very
  // transaction, so two writers racing for one budget are ordered by the
  // write lock and the second sees what the first consumed.
  262: `CREATE TRIGGER IF NOT EXISTS offline_grant_event_apply
AFTER INSERT ON offline_grant_event_commands
BEGIN
${refuseUnless(
  "OFFLINE_GRANT_STALE_OWNER",
  `${eventIsWellFormed}
    AND EXISTS (SELECT 1 FROM offline_grant_install_state s WHERE s.id = 1 AND ${sameOwner("s")} AND s.mode = ${at(P, "$.mode")})`,
)}
${refuseUnless("OFFLINE_GRANT_OPERATOR_UNAUTHORIZED", operatorIsActive)}
${refuseUnless("OFFLINE_GRANT_EXECUTION_CHANGED", executionMatches())}
${raise("OFFLINE_GRANT_EVENT_REPLAY", "EXISTS (SELECT 1 FROM offline_grant_decisions WHERE event_id = NEW.event_id)")}
  INSERT INTO offline_grant_decisions (event_id, event_digest, decision_json, result_json)
  SELECT NEW.event_id, ${at(P, "$.eventDigest")},
    json_object(
      'allow', json(CASE WHEN f.mode = 'observe' OR (f.pre AND f.fits) THEN 'true' ELSE 'false' END),
      'reason', CASE WHEN NOT f.pre THEN f.pre_reason WHEN NOT f.fits THEN 'budget_exhausted' END,
      'mode', f.mode
    ),
    ${at(P, "$.resultJson")}
  FROM (
    SELECT ${at(P, "$.mode")} AS mode,
      ${PRE_ALLOWED} AS pre,
      CASE WHEN ${isText(P, "$.preDecision.reason")} THEN ${at(P, "$.preDecision.reason")} ELSE 'missing_grant' END AS pre_reason,
      ${costFits} AS fits
  ) f;
  INSERT INTO offline_grant_consumption (tenant_id, device_id, credential_epoch, task_kind, task_id, snapshot_digest, budget_line_id, consumed)
  SELECT ${at(P, "$.owner.tenantId")}, ${at(P, "$.owner.deviceId")}, ${at(P, "$.owner.credentialEpoch")}, ${at(P, "$.taskKind")}, ${at(P, "$.taskId")}, ${at(P, "$.snapshotDigest")}, e.key, e.value
  FROM json_each(${P}, '$.cost') e
  WHERE ${EVENT_COMMITS}
  ON CONFLICT (tenant_id, device_id, task_kind, task_id, snapshot_digest, budget_line_id) DO UPDATE SET
    consumed = offline_grant_consumption.consumed + excluded.consumed,
    credential_epoch = excluded.credential_epoch;
  UPDATE offline_grant_clock SET
    ${raiseMarkTo("high_water_ms", "$.clockHighWater")},
    ${raiseMarkTo("wall_high_water_ms", "$.wallHighWater")}
  WHERE id = 1 AND ${EVENT_COMMITS};
END`,
  // No work is decided under grants again until a new configuration and
  // installation.
  269: `CREATE TRIGGER IF NOT EXISTS offline_grant_seal_eligibility
AFTER UPDATE OF phase ON station_device_recovery
WHEN ${SEALING_PHASE}
BEGIN
  DELETE FROM offline_grant_install_state;
  DELETE FROM offline_grant_clock;
END`,
  288: `CREATE TABLE IF NOT EXISTS offline_grant_readiness_outbox (
  request_id TEXT PRIMARY KEY,
  state_key TEXT NOT NULL UNIQUE,
  body_json TEXT NOT NULL CHECK (json_valid(body_json)),
  credential_ownership TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  acknowledged_at TEXT,
  cancelled_at TEXT,
  CHECK (acknowledged_at IS NULL OR cancelled_at IS NULL)
)`,
  289: `CREATE INDEX IF NOT EXISTS offline_grant_readiness_pending_idx
ON offline_grant_readiness_outbox (credential_ownership, acknowledged_at, cancelled_at)`,
  290: `CREATE TRIGGER IF NOT EXISTS offline_grant_readiness_cancel_on_recovery
AFTER UPDATE OF phase ON station_device_recovery
WHEN ${SEALING_PHASE}
BEGIN
  UPDATE offline_grant_readiness_outbox SET cancelled_at = CURRENT_TIMESTAMP
  WHERE acknowledged_at IS NULL AND cancelled_at IS NULL;
END`,
  321: `DROP TRIGGER IF EXISTS offline_grant_install_apply`,
  322: `CREATE TRIGGER offline_grant_install_apply${INSTALL_APPLY}`,
  // Evidence rows (of the guarded commands' tables) stay for good, one per
  // guarded event, while at most one waits for its delivery row; every
  // delivery row looks for that one, so the look must not walk all of them.
  323: `CREATE INDEX IF NOT EXISTS offline_grant_event_evidence_pending_idx
ON offline_grant_event_evidence (event_id) WHERE scan_pending = 1`,
};
