// The AI Editor's first suggestions fit the tab: its engine, what it has open, its editor, and
// whether the environment's AI policy lets the agent read data.
import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { starterPlace, starterSuggestions } from "./starters";

const tab = (object: string | null, editor = "") => ({ object, editor });

describe("starter suggestions", () => {
  it.each<[string, ReturnType<typeof starterPlace>, string[]]>([
    ["a PostgreSQL table with a statement", starterPlace(tab("orders", "SELECT 1"), "postgres", "full"), ["What are the columns and indexes of orders for?", "Show the latest few rows of orders", "Explain the statement in the editor", "Which tables are the largest?"]],
    ["a MySQL database with nothing open or written", starterPlace(tab(null), "mysql", undefined), ["Which tables are the largest?"]],
    ["a table where the agent sees structure only", starterPlace(tab("orders"), "mysql", "schema"), ["What are the columns and indexes of orders for?", "Which tables are the largest?"]],
    ["Redis", starterPlace(tab(null), "redis", "full"), ["Which key patterns does this database hold?", "Which keys have no expiry set?", "Which keys use the most memory?"]],
    ["Redis, structure only", starterPlace(tab(null), "redis", "schema"), ["Which key patterns does this database hold?"]],
    ["a MongoDB collection", starterPlace(tab("events"), "mongo", "full"), ["What fields does the events collection have?", "Show the newest few documents of events"]],
    ["a MongoDB database", starterPlace(tab(null, "db.x.find()"), "mongo", "full"), ["Which collections are the largest?", "Explain the statement in the editor"]],
    ["an Elasticsearch index pattern", starterPlace(tab("logs-*"), "elastic", "full"), ["What fields does logs-* have?", "Documents per day in logs-* over the last 7 days"]],
    ["every Elasticsearch index", starterPlace(tab("*"), "elastic", "full"), ["Which indices are the largest?"]],
  ])("%s", (_case, place, shown) => {
    setLanguage("en");
    expect(starterSuggestions(place)).toEqual(shown);
  });

  it("says them in Chinese too", () => {
    setLanguage("zh");
    expect(starterSuggestions(starterPlace(tab("orders"), "postgres", "full"))).toEqual(["orders 的列和索引各是做什么的？", "看看 orders 里最近的几行", "哪几张表最大？"]);
    setLanguage("en");
  });
});
