// Importing this module sets up the shared text service.
export { texts, translate, createTexts, useTexts, TextsProvider, typedTranslate, catalogues, LANGUAGES } from "./service";
export type { Language } from "./service";
export type { TextKey, PluralKey, StoredKey, PlaceholderOf, TextValue, TextValues, Translate } from "./keys";
export * from "./codeKeys";
export { cabinetAddress } from "./buildSettings";
export { Isolated, isolatedSlot, withIsolated } from "./isolated";
