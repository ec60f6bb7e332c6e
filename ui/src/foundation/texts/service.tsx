// The text service: one i18next instance holding both catalogues, shown in
// Russian. Texts are plain; values are inserted unchanged and React escapes
// them when it renders them as text, so catalogue output must only ever be
// rendered as React text (never through innerHTML or
// dangerouslySetInnerHTML).
import { useMemo, type ReactNode } from "react";
import i18next, { type i18n } from "i18next";
import { I18nextProvider, initReactI18next, useTranslation } from "react-i18next";
import { en } from "./en";
import { ru } from "./ru";
import type { TextValue, Translate } from "./keys";

declare module "i18next" {
  interface CustomTypeOptions {
    defaultNS: "translation";
    resources: { translation: typeof ru };
    returnNull: false;
    returnEmptyString: false;
    nsSeparator: false;
  }
}

export const LANGUAGES = ["ru", "en"] as const;
export type Language = (typeof LANGUAGES)[number];

export const catalogues = { ru, en } as const;

function buildTexts(pageDefault: boolean): i18n {
  const instance = i18next.createInstance();
  // Only the shared service becomes the one components find without a
  // provider; further instances (tests, previews) must not replace it.
  if (pageDefault) instance.use(initReactI18next);
  void instance.init({
    // i18next keeps and changes the resource objects it is given; each
    // instance gets its own copy so the catalogues themselves stay as built.
    resources: { ru: { translation: structuredClone(ru) }, en: { translation: structuredClone(en) } },
    lng: "ru",
    fallbackLng: "ru",
    supportedLngs: [...LANGUAGES],
    ns: ["translation"],
    defaultNS: "translation",
    keySeparator: ".",
    // Keys are plain dotted paths; a ":" in a key must not pick a namespace.
    nsSeparator: false,
    interpolation: {
      escapeValue: false,
      // A value is never searched for placeholders or nested keys again, so
      // a scanned code containing "{{x}}" or "$t(...)" is shown as it is.
      skipOnVariables: true,
    },
    returnNull: false,
    returnEmptyString: false,
    // The catalogues are part of the bundle: ready as soon as init returns.
    initAsync: false,
    showSupportNotice: false,
    react: { useSuspense: false },
  });
  return instance;
}

/** A fresh, initialised text service, for use under its own `TextsProvider`. */
export function createTexts(): i18n {
  return buildTexts(false);
}

/** The page's text service. */
export const texts: i18n = buildTexts(true);

type LooseT = (key: string, options?: Record<string, unknown>) => string;

/** Wrap an i18next translate function in the typed, value-safe form. */
export function typedTranslate(t: LooseT): Translate {
  return ((key: string, values?: Readonly<Record<string, TextValue>>) => {
    if (!values) return t(key);
    // Values travel under `replace`, apart from i18next's own options, so no
    // value can change how the text is looked up.
    const options: Record<string, unknown> = { replace: values };
    if (typeof values.count === "number") options.count = values.count;
    return t(key, options);
  }) as Translate;
}

/** Translate outside components, with the shared service. */
export const translate: Translate = typedTranslate(texts.t.bind(texts) as unknown as LooseT);

export function TextsProvider({ instance = texts, children }: { instance?: i18n; children: ReactNode }) {
  return <I18nextProvider i18n={instance}>{children}</I18nextProvider>;
}

/** The translate function of the service in context; re-renders on a language change. */
export function useTexts(): { t: Translate; language: string } {
  const { t, i18n: instance } = useTranslation();
  const typed = useMemo(() => typedTranslate(t as unknown as LooseT), [t]);
  return { t: typed, language: instance.language };
}
