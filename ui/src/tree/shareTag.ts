// The small tag the tree shows next to every connection (and someone else's tunnel) of a team
// workspace: whether it is only mine, shared with everyone or with picked people, or shared with
// me by whom and at which level.

import { localized } from "../i18n/lang";
import type { WorkspaceSummary } from "../state/types";

export interface ShareTag {
  text: string;
  title: string;
}

/** What the tree carries about an object's sharing, as the core reports it. */
export interface SharedNode {
  mine?: boolean;
  owner?: { name?: string | null } | null;
  share?: { all?: string | null; people?: number } | null;
  sharedWithMe?: string | null;
  access?: string;
}

function levelWord(level: string): string {
  return level === "write" ? localized("读写", "read-write") : localized("只读", "read-only");
}

function ownTag(share: SharedNode["share"]): ShareTag {
  const people = typeof share?.people === "number" ? share.people : 0;
  const all = share?.all === "read" || share?.all === "write" ? share.all : null;
  if (all) {
    const more = people ? localized("，另外单独共享给 {n} 人", ", and {n} people picked", { n: people }) : "";
    return {
      text: localized("所有人", "Everyone"),
      title: localized("共享给团队所有人（包括以后加入的人）· {lvl}{more}", "Shared with everyone in the team (people who join later too) · {lvl}{more}", { lvl: levelWord(all), more }),
    };
  }
  if (people)
    return {
      text: people === 1 ? localized("{n} 人", "1 person", { n: people }) : localized("{n} 人", "{n} people", { n: people }),
      title: people === 1 ? localized("共享给 {n} 个人", "Shared with 1 person", { n: people }) : localized("共享给 {n} 个人", "Shared with {n} people", { n: people }),
    };
  return {
    text: localized("我的", "Mine"),
    title: localized("只有你能看到和使用。右键 →「共享…」可以共享给团队里的人", "Only you can see and use it. Right-click → Share… to share it with people in the team"),
  };
}

function receivedTag(node: SharedNode, envName: string): ShareTag {
  const who = node.owner?.name || localized("同事", "a teammate");
  const shared = node.sharedWithMe === "read" || node.sharedWithMe === "write" ? node.sharedWithMe : null;
  const mine = node.access === "read" || node.access === "write" ? node.access : null;
  const level = mine ?? shared ?? "read";
  const cut = shared === "write" && mine === "read" ? localized("：TA 共享的是读写，你的角色在 {env} 只能只读", ": they shared it read-write, your role allows read-only in {env}", { env: envName }) : "";
  return {
    text: `${who} · ${level === "write" ? localized("读写", "RW") : localized("只读", "RO")}`,
    title: `${localized("{who} 共享给你（{lvl}）", "Shared by {who} ({lvl})", { who, lvl: levelWord(level) })}${cut}${localized("。只有 TA 能修改或取消共享", ". Only they can change or unshare it")}`,
  };
}

/** The tag of an object in the environment `envName`; none outside team workspaces. */
export function shareTag(ws: Pick<WorkspaceSummary, "kind">, node: SharedNode, envName: string): ShareTag | null {
  if (ws.kind !== "team") return null;
  return node.mine ? ownTag(node.share) : receivedTag(node, envName);
}
