// Which credential ownerships a caller's records belong to. After a device
// recovery every credential the recovered owner held counts as the caller's
// own, while the caller's credential is the active one; before any recovery
// only the caller's own.

/**
 * The digests whose records belong to the caller, with the caller's digest
 * as the one parameter: the caller's own digest while no recovery row exists;
 * every credential listed for the row's owner while the row is active with
 * the caller's digest; nothing otherwise. Test `credential_ownership IN (…)`.
 */
export const ownedCredentialHashesSql = `SELECT credential_hash FROM (
  SELECT CASE WHEN r.id IS NULL THEN caller.hash ELSE o.credential_hash END AS credential_hash
  FROM (SELECT ? AS hash) AS caller
  LEFT JOIN station_device_recovery AS r ON r.id = 1
  LEFT JOIN station_device_owners AS o
    ON r.phase = 'active' AND r.active_hash = caller.hash AND o.owner_json = r.owner_json
) WHERE credential_hash IS NOT NULL`;
