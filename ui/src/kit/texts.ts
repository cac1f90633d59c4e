// The kit's shared texts, each a (Chinese, English) pair.

import { localized } from "../i18n/lang";

export const KIT_TEXTS = {
  workIn: ["工作空间", "Work in"],
  thisWindow: ["这个窗口", "this window"],
  thisTablet: ["这台平板", "this tablet"],
  personal: ["个人", "Personal"],
  thisComputer: ["这台电脑", "This computer"],
  thisComputerSub: ["未登录时使用", "used while signed out"],
  formerTeams: ["已离开的团队", "Former teams"],
  manageTeams: ["管理团队", "Manage teams"],
  signIn: ["登录 Solvance", "Sign in to Solvance"],
  signingIn: ["在浏览器里完成 Solvance 登录…", "Finish signing in to Solvance in your browser…"],
  cancel: ["取消", "Cancel"],
  signedOutHint: ["登录 Solvance 后，你的团队会出现在这里。", "Your teams appear once you sign in to Solvance."],
  signInOnComputer: [
    "在电脑上登录 Solvance：浏览器登录在那台电脑上完成。",
    "Sign in to Solvance on the computer: the browser sign-in happens there.",
  ],
  switchShortcut: ["切换团队（{key}）", "Switch team ({key})"],
  teamHeading: ["这个团队 · {name}", "This team · {name}"],
  personalHeading: ["个人", "Personal"],
  formerHeading: ["已离开的团队", "Former teams"],
  signedOutHeading: ["未登录", "Not signed in"],
  you: ["你", "You"],
  youChip: ["你 · 你的所有设备", "You · all your devices"],
  computer: ["这台电脑", "This computer"],
  onComputer: ["{name} 上", "On {name}"],
  device: ["这个设备", "This device"],
  tablet: ["这台平板", "This tablet"],
  teamTitle: ["{name} 的：切换团队时跟着变", "{name}'s: changes when you switch team"],
  personalTitle: ["个人：你自己的，不属于任何团队", "Personal: your own work, outside any team"],
  signedOutTitle: ["这台电脑：没有登录 Solvance 时用的", "This computer: what you use while not signed in to Solvance"],
  youTitle: ["你的：在你所有设备、所有团队里都一样", "Yours: the same on all your devices, in every team"],
  computerTitle: ["存在 {name} 上：每个团队里都一样", "Kept on {name}: the same in every team"],
  deviceTitle: ["只属于这个屏幕", "This screen only"],
  teamLead: [
    "你在 {name} 里的工作。在侧栏切换团队可以看别的团队。",
    "For your work in {name}. Switch team in the sidebar to see another.",
  ],
  personalLead: [
    "你自己的工作，不属于任何团队。在侧栏切换团队可以看团队的。",
    "Your own work, outside any team. Switch team in the sidebar to see a team’s.",
  ],
  signedOutLead: [
    "没有登录 Solvance 时在这台电脑上用的。登录后可以在你的团队里工作。",
    "What you use on this computer while not signed in to Solvance. Sign in to work in your teams.",
  ],
  settings: ["设置 · {space}", "Settings · {space}"],
  close: ["关闭", "Close"],
  confirm: ["确定", "Confirm"],
  ok: ["确定", "OK"],
  working: ["处理中…", "Working…"],
  loading: ["载入中…", "Loading…"],
  back: ["返回", "Back"],
} satisfies Record<string, readonly [string, string]>;

export type KitTextKey = keyof typeof KIT_TEXTS;

export function kitText(key: KitTextKey, values?: Record<string, unknown>): string {
  const [zh, en] = KIT_TEXTS[key];
  return localized(zh, en, values);
}
