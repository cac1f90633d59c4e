// The coloured JSON view: the value printer's tokens drawn as text spans, never as HTML.

import { useMemo } from "react";
import { printValueTokens, type PrintOptions, PLAIN_JSON } from "./cellText";

export function JsonView({ value, options = PLAIN_JSON }: { value: unknown; options?: PrintOptions }) {
  const tokens = useMemo(() => printValueTokens(value, options), [value, options]);
  return (
    <pre className="json-view">
      {tokens.map((t, i) => (t.cls ? <span key={i} className={t.cls}>{t.text}</span> : t.text))}
    </pre>
  );
}
