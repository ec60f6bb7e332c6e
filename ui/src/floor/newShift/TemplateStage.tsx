// A label template stage: the box, pallet or product label templates of
// the product, searched and paged, with the chosen one marked.
import { Isolated, useTexts } from "../../foundation/texts";
import { Banner, Input, Pagination } from "../../foundation/widgets";
import { matchTemplates, templatePage, templatePageCount } from "./draft";
import type { TemplateItem, TemplateList } from "./server";
import { messageText, type Loaded } from "./stageState";

export interface TemplateStageProps {
  label: string;
  list: Loaded<TemplateList>;
  /** Box and pallet lists mark their default. */
  defaults: boolean;
  chosen: string | null;
  onChoose: (id: string) => void;
  query: string;
  onQuery: (q: string) => void;
  page: number;
  onPage: (page: number) => void;
}

export function TemplateStage({ label, list, defaults, chosen, onChoose, query, onQuery, page, onPage }: TemplateStageProps) {
  const { t } = useTexts();
  const header = <h2 className="new-shift__stage-title">{label}</h2>;
  if (list.state === "loading") {
    return (
      <section className="new-shift__templates" aria-label={label}>
        {header}
        <p role="status" className="new-shift__loading" aria-busy="true" />
      </section>
    );
  }
  if (list.state === "failed") {
    const m = list.message;
    return (
      <section className="new-shift__templates" aria-label={label}>
        {header}
        <Banner tone="error">{m === null ? t("shifts.templatesLoadFailed") : messageText(t, m)}</Banner>
      </section>
    );
  }
  const { items, defaultId } = list.value;
  const matching = matchTemplates(items, query);
  const pages = templatePageCount(matching.length);
  const current = Math.min(Math.max(1, page), pages);
  return (
    <section className="new-shift__templates" aria-label={label}>
      {header}
      {items.length === 0 ? (
        <p className="new-shift__note">{t("shifts.templatesEmpty")}</p>
      ) : (
        <>
          <Input label={t("shifts.templateSearch")} value={query} onChange={(e) => onQuery(e.target.value)} />
          {matching.length === 0 ? <p className="new-shift__note">{t("shifts.templateSearchEmpty")}</p> : null}
          <ul className="new-shift__template-list">
            {templatePage(matching, current).map((item: TemplateItem) => (
              <li key={item.id}>
                <button
                  type="button"
                  className={chosen === item.id ? "new-shift__template new-shift__template--chosen" : "new-shift__template"}
                  aria-pressed={chosen === item.id}
                  data-template-id={item.id}
                  onClick={() => onChoose(item.id)}
                >
                  <span className="new-shift__template-name">
                    <Isolated>{item.name}</Isolated>
                  </span>
                  <span className="new-shift__template-meta">{t("shifts.templateMeta", { width: String(item.widthMm), height: String(item.heightMm) })}</span>
                  {defaults && item.id === defaultId ? <span className="new-shift__template-default">{t("shifts.templateDefault")}</span> : null}
                </button>
              </li>
            ))}
          </ul>
          {pages > 1 ? (
            <Pagination
              page={current}
              pageCount={pages}
              onPageChange={onPage}
              ariaLabel={t("shifts.templatePagination")}
              previousLabel={t("shifts.previousPage")}
              nextLabel={t("shifts.nextPage")}
            />
          ) : null}
        </>
      )}
    </section>
  );
}
