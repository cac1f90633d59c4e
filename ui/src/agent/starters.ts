// The AI Editor's first suggestions for a tab: questions that fit any database of the tab's kind,
// naming what the tab has open, and asking for data only where the AI policy lets it read data.

import { localized } from "../i18n/lang";
import type { Tab } from "../tabs/tabStore";

type Words = [zh: string, en: string];

/** What the suggestions depend on: the engine, the object open, the editor text, the policy. */
export interface StarterPlace {
  kind: string;
  object: string | null;
  editor: string;
  readsData: boolean;
}

export function starterPlace(tab: Pick<Tab, "object" | "editor">, kind: string, aiPolicy: string | undefined): StarterPlace {
  // Elasticsearch's "*" stands for every index: nothing in particular is open.
  const object = tab.object && tab.object !== "*" ? tab.object : null;
  return { kind, object, editor: tab.editor, readsData: (aiPolicy ?? "full") === "full" };
}

function pairs(place: StarterPlace): { words: Words; data: boolean }[] {
  const explain = place.editor.trim() ? [{ words: ["解释一下编辑器里的语句", "Explain the statement in the editor"] as Words, data: false }] : [];
  switch (place.kind) {
    case "mysql":
    case "postgres":
      return [
        ...(place.object
          ? [
              { words: ["{o} 的列和索引各是做什么的？", "What are the columns and indexes of {o} for?"] as Words, data: false },
              { words: ["看看 {o} 里最近的几行", "Show the latest few rows of {o}"] as Words, data: true },
            ]
          : []),
        ...explain,
        { words: ["哪几张表最大？", "Which tables are the largest?"], data: false },
      ];
    case "redis":
      return [
        { words: ["这个库里有哪些 key 模式？", "Which key patterns does this database hold?"], data: false },
        { words: ["哪些 key 没有设置过期时间？", "Which keys have no expiry set?"], data: true },
        { words: ["内存占用最大的 key 有哪些？", "Which keys use the most memory?"], data: true },
      ];
    case "mongo":
      return place.object
        ? [
            { words: ["{o} 集合有哪些字段？", "What fields does the {o} collection have?"], data: false },
            { words: ["看看 {o} 里最新的几个文档", "Show the newest few documents of {o}"], data: true },
            ...explain,
          ]
        : [{ words: ["哪些集合最大？", "Which collections are the largest?"], data: false }, ...explain];
    case "elastic":
      return place.object
        ? [
            { words: ["{o} 有哪些字段？", "What fields does {o} have?"], data: false },
            { words: ["{o} 最近 7 天每天有多少文档？", "Documents per day in {o} over the last 7 days"], data: true },
            ...explain,
          ]
        : [{ words: ["哪些索引最大？", "Which indices are the largest?"], data: false }, ...explain];
    default:
      return explain;
  }
}

/** The suggestions, in the language in force. */
export function starterSuggestions(place: StarterPlace): string[] {
  return pairs(place)
    .filter((pair) => place.readsData || !pair.data)
    .map(({ words: [zh, en] }) => localized(zh, en, { o: place.object ?? "" }));
}
