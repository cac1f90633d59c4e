// The editor's look: highlight colours and the theme, both from the design tokens.

import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { EditorView } from "@codemirror/view";
import { tags as t } from "@lezer/highlight";

const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword, t.definitionKeyword, t.atom, t.bool, t.null], color: "var(--sv-accent-text)", fontWeight: "600" },
  { tag: [t.string, t.special(t.string), t.propertyName, t.regexp], color: "var(--sv-code-string, var(--sv-success))" },
  { tag: t.comment, color: "var(--sv-text-tertiary)", fontStyle: "italic" },
  { tag: [t.function(t.variableName), t.standard(t.variableName), t.standard(t.name)], color: "var(--sv-text)", fontWeight: "600" },
  { tag: t.invalid, color: "var(--sv-danger)" },
]);

const theme = EditorView.theme({
  "&": { fontSize: "12.5px", backgroundColor: "transparent", color: "var(--sv-text)", height: "100%" },
  "&.cm-focused": { outline: "none" },
  ".cm-scroller": { fontFamily: "var(--sv-font-mono)", lineHeight: "20px" },
  ".cm-content": { padding: "12px 0" },
  ".cm-line": { padding: "0 14px 0 4px" },
  ".cm-gutters": { backgroundColor: "transparent", border: "none", color: "var(--sv-text-tertiary)" },
  ".cm-lineNumbers .cm-gutterElement": { padding: "0 10px 0 14px", minWidth: "46px", textAlign: "right" },
  ".cm-activeLineGutter": { backgroundColor: "transparent", color: "var(--sv-text-secondary)" },
  ".cm-activeLine": { backgroundColor: "transparent" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--sv-accent-soft) !important" },
  ".cm-selectionMatch": { backgroundColor: "color-mix(in oklab, var(--sv-accent) 14%, transparent)" },
  "&.cm-focused .cm-matchingBracket": { backgroundColor: "var(--sv-fill-strong)" },
  ".cm-tooltip": { border: "1px solid var(--sv-separator)", backgroundColor: "var(--sv-surface-raised)", borderRadius: "8px", boxShadow: "var(--sv-shadow-raised)" },
  ".cm-tooltip.cm-tooltip-autocomplete > ul": { fontFamily: "var(--sv-font-mono)", fontSize: "12px", maxHeight: "240px" },
  ".cm-tooltip.cm-tooltip-autocomplete > ul > li": { padding: "3px 10px 3px 6px" },
  ".cm-tooltip.cm-tooltip-autocomplete > ul > li[aria-selected]": { backgroundColor: "var(--sv-accent-soft)", color: "var(--sv-accent-text)" },
  ".cm-completionDetail": { color: "var(--sv-text-tertiary)", marginLeft: "10px" },
  ".cm-completionIcon": { opacity: "0.5" },
  // The keyword's key is an emoji, which the common Linux fonts draw as an empty box; a diamond
  // every font here has stands in for it.
  ".cm-completionIcon-keyword:after": { content: "'◇'" },
  ".cm-panels": { backgroundColor: "var(--sv-bg-alt)" },
  ".cm-searchMatch": { backgroundColor: "color-mix(in oklab, var(--sv-warning) 30%, transparent)" },
  ".cm-placeholder": { color: "var(--sv-text-tertiary)" },
});

export const editorLook = [syntaxHighlighting(highlight), theme];
