// Key types derived from the Russian catalogue, so that a misspelt key, a
// missing placeholder value or a misspelt placeholder name fails the build.
import type { ru } from "./ru";

type Catalogue = typeof ru;

export const PLURAL_SUFFIXES = ["one", "few", "many", "other"] as const;
export type PluralSuffix = (typeof PLURAL_SUFFIXES)[number];

type Leaves<T, P extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

/** Every key as stored, plural forms with their suffix. */
export type StoredKey = Leaves<Catalogue>;

/** Keys whose text is chosen by `count`: the stored key without its suffix. */
export type PluralKey = StoredKey extends infer K ? (K extends `${infer B}_other` ? B : never) : never;

type WithoutPluralSuffix<K> = K extends `${infer B}_${PluralSuffix}` ? B : K;

/** A key as code asks for it. */
export type TextKey = WithoutPluralSuffix<StoredKey>;

type TextAt<K extends string, T = Catalogue> = K extends `${infer H}.${infer R}`
  ? H extends keyof T
    ? TextAt<R, T[H]>
    : never
  : K extends keyof T
    ? T[K]
    : never;

type NamesIn<S> = S extends `${string}{{${infer N}}}${infer R}` ? N | NamesIn<R> : never;

type TextsOf<K extends TextKey> = K extends PluralKey ? TextAt<`${K}_${PluralSuffix}`> : TextAt<K>;

/** The placeholder names a key's text needs (`count` for every plural key). */
export type PlaceholderOf<K extends TextKey> = NamesIn<TextsOf<K>> | (K extends PluralKey ? "count" : never);

export type TextValue = string | number;

export type TextValues<K extends TextKey> = {
  readonly [N in PlaceholderOf<K>]: N extends "count" ? number : TextValue;
};

/** Translate a key; the values are required exactly when its text has placeholders. */
export type Translate = <K extends TextKey>(
  key: K,
  ...values: [PlaceholderOf<K>] extends [never] ? [] : [values: TextValues<K>]
) => string;
