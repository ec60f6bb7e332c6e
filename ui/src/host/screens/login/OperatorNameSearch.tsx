// Finding an operator by the first letters of the name. While the field has
// the focus the scan source is told that text is typed by hand, so a
// keyboard wedge does not take the letters for a scan.
import { useEffect } from "react";
import { useTexts } from "../../../foundation/texts";
import { Button, Input } from "../../../foundation/widgets";
import type { OperatorMatch } from "../../../link/signIn";
import type { LoginScanSource } from "./useLogin";

export interface OperatorNameSearchProps {
  query: string;
  results: readonly OperatorMatch[];
  disabled: boolean;
  source: LoginScanSource;
  onQuery: (query: string) => void;
  onChoose: (match: OperatorMatch) => void;
}

const letterCount = (text: string) => (text.match(/\p{L}/gu) ?? []).length;

export function OperatorNameSearch({ query, results, disabled, source, onQuery, onChoose }: OperatorNameSearchProps) {
  const { t } = useTexts();
  useEffect(() => () => source.setManualTextEntryActive?.(false), [source]);
  let below;
  if (letterCount(query) < 2) below = <p className="login-screen__hint">{t("login.nameHint")}</p>;
  else if (results.length === 0) below = <p className="login-screen__hint">{t("login.nameEmpty")}</p>;
  else {
    below = (
      <ul className="login-screen__results">
        {results.map((match) => (
          <li key={match.operatorId}>
            <Button variant="secondary" size="floor" fullWidth disabled={disabled} onClick={() => onChoose(match)} className="login-screen__result">
              <span className="login-screen__result-name">{match.name}</span>
            </Button>
          </li>
        ))}
      </ul>
    );
  }
  return (
    <div className="login-screen__search">
      <Input
        label={t("login.nameLabel")}
        value={query}
        maxLength={3}
        size="floor"
        autoFocus
        onFocus={() => source.setManualTextEntryActive?.(true)}
        onBlur={() => source.setManualTextEntryActive?.(false)}
        onChange={(event) => onQuery(event.target.value)}
      />
      {below}
    </div>
  );
}
