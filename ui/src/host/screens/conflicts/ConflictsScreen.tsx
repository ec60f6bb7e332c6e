// The codes this station accepted that another station had accepted first:
// two to a page, newest first, until a manager reviews them on the server.
// Nothing here asks the operator to act but to go on working.
import { useEffect, useState } from "react";
import { Button, Card, Pagination } from "../../../foundation/widgets";
import { useTexts } from "../../../foundation/texts";
import { FloorFooter, StationScreen } from "../../../foundation/frame";
import { EMPTY_CONFLICT_PAGE, readConflicts, type ConflictItem, type ConflictPage } from "../../../link/sync";
import type { StationDb } from "../../../store/station-db";
import "./conflicts.css";
import { dateTimeFormat } from "../../../foundation/intl";

export interface ConflictsScreenProps {
  exec: Pick<StationDb, "all">;
  onBack: () => void;
}

/** Short date and medium time in the interface language; a time that does not parse is shown as stored. */
export function conflictTime(value: string, language: string): string {
  const at = Date.parse(value);
  if (!Number.isFinite(at)) return value;
  const locale = language.startsWith("ru") ? "ru-RU" : "en-US";
  return dateTimeFormat(locale, { dateStyle: "short", timeStyle: "medium" }).format(new Date(at));
}

export function ConflictsScreen({ exec, onBack }: ConflictsScreenProps) {
  const { t, language } = useTexts();
  const [page, setPage] = useState(1);
  const [reload, setReload] = useState(0);
  const [shown, setShown] = useState<ConflictPage>(EMPTY_CONFLICT_PAGE);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let current = true;
    setLoading(true);
    readConflicts(exec, page).then(
      (read) => {
        if (!current) return;
        setShown(read);
        setFailed(false);
        setLoading(false);
        // A page beyond the last one shows the last one; the pager follows.
        if (read.page !== page) setPage(read.page);
      },
      (err: unknown) => {
        if (!current) return;
        console.error("station: readConflicts failed", err);
        setFailed(true);
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [exec, page, reload]);

  const pageCount = Math.max(1, Math.ceil(shown.total / shown.pageSize));
  const listed = !loading && !failed && shown.items.length > 0;

  const message = loading ? (
    t("conflicts.loading")
  ) : failed ? (
    <>
      <span>{t("conflicts.readFailed")}</span>
      <Button variant="secondary" onClick={() => setReload((n) => n + 1)}>
        {t("conflicts.retry")}
      </Button>
    </>
  ) : shown.total === 0 ? (
    t("conflicts.empty")
  ) : (
    t("conflicts.explanation")
  );

  return (
    <StationScreen
      className="conflict-list"
      title={t("conflicts.title")}
      actions={
        <FloorFooter label={t("conflicts.actions")}>
          <Button variant="secondary" size="floor" onClick={onBack}>
            {t("conflicts.back")}
          </Button>
        </FloorFooter>
      }
    >
      <div data-screen="conflicts" className="conflict-list__message" aria-live="polite" data-state={loading ? "loading" : failed ? "failed" : "loaded"}>
        {message}
      </div>
      {listed ? (
        <>
          <ul className="conflict-list__items" aria-label={t("conflicts.items")}>
            {shown.items.map((item) => (
              <ConflictCard key={item.codeHash} item={item} language={language} />
            ))}
          </ul>
          <Pagination
            page={shown.page}
            pageCount={pageCount}
            onPageChange={setPage}
            ariaLabel={t("conflicts.pagination")}
            previousLabel={t("conflicts.previousPage")}
            nextLabel={t("conflicts.nextPage")}
            pageLabel={(p, count) => t("conflicts.page", { page: p, pageCount: count })}
          />
        </>
      ) : null}
    </StationScreen>
  );
}

function ConflictCard({ item, language }: { item: ConflictItem; language: string }) {
  const { t } = useTexts();
  const known = item.gtin14 !== null && item.serial !== null;
  const terminal = item.winningTerminalId ?? "—";
  const time = conflictTime(item.winningScannedAt, language);
  return (
    <li className="conflict-list__item" data-code-hash={item.codeHash}>
      <Card padding={16}>
        <div className="conflict-list__item">
          <span className={known ? "conflict-list__code" : "conflict-list__code conflict-list__code--unknown"}>
            {known ? `${item.gtin14} ${item.serial}` : t("conflicts.unknownItem")}
          </span>
          <div className="conflict-list__winner" role="group" aria-label={t("conflicts.wonBy", { terminal, time })}>
            <span>{t("conflicts.winningTerminal")}</span>
            <span className="conflict-list__terminal">{terminal}</span>
            <span>{t("conflicts.winningTime", { time })}</span>
          </div>
          <p className="conflict-list__recovery">{t("conflicts.recovery")}</p>
        </div>
      </Card>
    </li>
  );
}
