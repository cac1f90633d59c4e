// Which links the page hands to a browser: web pages and mail only, so that a link taken from the
// core or a record can never start another program through its scheme.

const OPENABLE = /^(https?|mailto):/i;

/** The link when a browser may open it, else null. */
export function webLink(url: unknown): string | null {
  if (typeof url !== "string") return null;
  const text = url.trim();
  return OPENABLE.test(text) ? text : null;
}
