// The tab strip of the setup screen: one tab in the keyboard order, the
// arrow keys go round the tabs, Home and End jump to the ends.
import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { useTexts } from "../../foundation/texts";
import { setupTabs, type SetupTab } from "./model";

const TAB_TEXT = { scanner: "setup.scanner", printer: "setup.printer", sound: "setup.sound" } as const;

export function SetupTabs({ tab, onSelect, children }: { tab: SetupTab; onSelect: (tab: SetupTab) => boolean; children: ReactNode }) {
  const { t } = useTexts();
  const buttons = useRef<Partial<Record<SetupTab, HTMLButtonElement | null>>>({});
  const go = (next: SetupTab) => {
    if (onSelect(next)) buttons.current[next]?.focus();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const at = setupTabs.indexOf(tab);
    const last = setupTabs.length - 1;
    const to: Record<string, number> = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: last };
    const index = to[event.key];
    if (index === undefined) return;
    event.preventDefault();
    go(setupTabs[(index + setupTabs.length) % setupTabs.length]!);
  };
  return (
    <div className="setup-tabs">
      <div className="setup-tabs__list" role="tablist" aria-label={t("setup.title")} onKeyDown={onKeyDown}>
        {setupTabs.map((name) => (
          <button
            key={name}
            ref={(element) => {
              buttons.current[name] = element;
            }}
            type="button"
            role="tab"
            id={`setup-tab-${name}`}
            className="setup-tabs__tab"
            aria-selected={name === tab}
            aria-controls={`setup-panel-${name}`}
            tabIndex={name === tab ? 0 : -1}
            onClick={() => go(name)}
          >
            {t(TAB_TEXT[name])}
          </button>
        ))}
      </div>
      <div className="setup-tabs__panel" role="tabpanel" id={`setup-panel-${tab}`} aria-labelledby={`setup-tab-${tab}`}>
        {children}
      </div>
    </div>
  );
}
