// The screen a start that cannot go on ends in: a database that could not
// be prepared, an enrolment or recovery state that could not be read, or
// saved data whose owner is unknown. Nothing else can be done from here.
import { useTexts } from "../../../foundation/texts";
import { Banner, Card } from "../../../foundation/widgets";
import type { RecoverySummary } from "../recoveryPort";
import type { FatalReason } from "../screenChoice";
import { SealedWorkSummary } from "./SealedWorkSummary";

const ALERT = {
  database: "app.databaseFailed",
  recovery: "enroll.recoveryFailed",
  owner_unresolved: "enroll.errors.owner_unresolved",
} as const;

export function FatalScreen({ reason, summary }: { reason: FatalReason | "owner_unresolved"; summary: RecoverySummary | null }) {
  const { t } = useTexts();
  return (
    <main className="station-fatal-screen" data-screen="fatal" data-reason={reason}>
      <Card className="station-fatal-screen__card" title={t("enroll.recoveryTitle")} titleAs="h1">
        <Banner tone="error">{t(ALERT[reason])}</Banner>
        {reason === "database" ? null : <SealedWorkSummary summary={summary} />}
      </Card>
    </main>
  );
}
