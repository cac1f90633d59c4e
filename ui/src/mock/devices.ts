// The mock's answers for the devices pane (remote access for tablets, pairing requests, paired
// tablets and their connection log) and for the dictation words pane (team words, own words,
// learned pairs and the speech licences).
// Scenario switch: `pairing` (a tablet waits to pair from the start; its code is 318274).

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import { MOCK_ROLES } from "./members";
import { fail, mockId, wait } from "./util";
import { currentWorkspace, world } from "./world";

const search = new URLSearchParams(typeof location === "undefined" ? "" : location.search);
const HOUR = 3_600_000;

export const MOCK_TABLET_CODE = "318274";

interface MockScreen {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  lastSeen: string | null;
  pairedAt: string;
  push: string | null;
  signing: boolean;
}

interface MockRequest {
  id: string;
  name: string | null;
  platform: string;
  code: string;
  fingerprint: string;
  fingerprintDigits: string;
}

export function seedTablets(pairing = search.has("pairing"), now = Date.now()) {
  const at = (ms: number) => new Date(now + ms).toISOString();
  const screens: MockScreen[] = [
    { id: "scr_ipad", name: "Lin's iPad", platform: "ios", online: true, lastSeen: at(0), pairedAt: at(-30 * 24 * HOUR), push: "apns", signing: true },
    { id: "scr_tab", name: "Galaxy Tab", platform: "android", online: false, lastSeen: at(-26 * HOUR), pairedAt: at(-9 * 24 * HOUR), push: null, signing: false },
  ];
  const log = [
    { id: "log_1", kind: "connection", screen: "scr_ipad", screenName: "Lin's iPad", connectedAt: at(-HOUR), disconnectedAt: null, outcome: null, info: { city: "Berlin", country: "DE", ip: "203.0.113.7", asOrganization: "Example Net", colo: "FRA" } },
    { id: "log_2", kind: "connection", screen: "scr_tab", screenName: "Galaxy Tab", connectedAt: at(-27 * HOUR), disconnectedAt: at(-26 * HOUR), outcome: "relay lost", info: { ip: "198.51.100.4" } },
    { id: "log_3", kind: "pairing", screen: "scr_tab", screenName: "Galaxy Tab", connectedAt: at(-9 * 24 * HOUR), disconnectedAt: null, outcome: "allowed", info: {} },
  ];
  const pairings: MockRequest[] = pairing ? [{ id: "pair_studio", name: "Studio iPad", platform: "ios", code: MOCK_TABLET_CODE, fingerprint: "ffee0011", fingerprintDigits: "907731245518" }] : [];
  return { enabled: true, error: null as string | null, screens, pairings, log };
}

export function seedVocabulary() {
  const day = (n: number) => new Date(Date.now() - n * 24 * HOUR).toISOString();
  return {
    team: [
      { word: "Lanternix", addedBy: "Lin Wei" },
      { word: "ClickHouse", addedBy: null as string | null },
    ],
    mine: ["pgBouncer", "lanternix"],
    pairs: [
      { id: "pair_1", heard: "post gress", meant: "Postgres", lastAt: day(3), count: 1 },
      { id: "pair_2", heard: "red is", meant: "Redis", lastAt: day(1), count: 4 },
    ],
    teamVersion: 3,
  };
}

export const devicesWorld = { tablets: seedTablets(), words: seedVocabulary() };

const DIGITS = "482193570615";

function tabletsStatus() {
  const t = devicesWorld.tablets;
  return {
    enabled: t.enabled,
    running: t.enabled && world.account.signedIn,
    connected: t.enabled && world.account.signedIn && !t.error,
    relay: "wss://relay.example.com",
    hostId: "host_mock",
    name: "Lin's workstation",
    fingerprint: "a1b2c3d4e5f6",
    fingerprintDigits: DIGITS,
    error: t.error,
    screens: t.screens,
    pairings: t.pairings,
  };
}

/** Puts a tablet's pairing request in, as a tablet asking to pair does. */
export function askToPair(emit: Emit, name: string | null = "Studio iPad", code = MOCK_TABLET_CODE): MockRequest {
  const request: MockRequest = { id: mockId("pair"), name, platform: "ios", code, fingerprint: "ffee0011", fingerprintDigits: "907731245518" };
  devicesWorld.tablets.pairings.push(request);
  emit("tablets.pairing", { ...request, screenId: mockId("scr"), at: new Date().toISOString() });
  emit("tablets", tabletsStatus());
  return request;
}

function answerPairing(params: Record<string, unknown>, emit: Emit, allow: boolean) {
  const t = devicesWorld.tablets;
  const request = t.pairings.find((p) => p.id === params.id);
  if (!request) fail("not_found", localized("这个配对请求已经结束了", "This pairing request has ended"));
  t.pairings = t.pairings.filter((p) => p !== request);
  const now = new Date().toISOString();
  if (allow)
    t.screens.push({ id: mockId("scr"), name: request.name ?? "iPad", platform: request.platform, online: true, lastSeen: now, pairedAt: now, push: "apns", signing: true });
  t.log.unshift({ id: mockId("log"), kind: "pairing", screen: "", screenName: request.name ?? "iPad", connectedAt: now, disconnectedAt: null, outcome: allow ? "allowed" : "denied", info: {} });
  const status = tabletsStatus();
  emit("tablets", status);
  return status;
}

type Vocabulary = ReturnType<typeof seedVocabulary>;

function vocabulary() {
  const w: Vocabulary = devicesWorld.words;
  return {
    ...w,
    canEdit: currentWorkspace().kind === "team",
    where: world.account.signedIn ? "cloud" : "local",
    teamMaxWords: 500,
    myMaxWords: 200,
    maxChars: 60,
  };
}

const words = (params: Record<string, unknown>) => (Array.isArray(params.words) ? params.words.map(String) : fail("bad_request", "missing words"));

// What the computer tells a tablet's page of the rows its team panes and editors ask about (the
// core answers from its whole rule table).
function tabletControls() {
  const refusal = (reason: string, zh: string, en: string) => ({ reason, message: localized(`${zh}（在电脑上的 Lanternix 里操作）`, `${en} (use Lanternix on the computer).`) });
  const safety = refusal("safety", "这项设置守护着数据，这项改动只能在电脑上做", "This guards your data, and that change can only be made on the computer");
  const trust = refusal("trust", "信任证书、主机指纹或连接的新目标只能在电脑上做", "Trusting a certificate, a host key or a connection's new target is only done on the computer");
  const again = { ...refusal("secret_target", "保存的密码和密钥只发往保存时的目标：改去向要在电脑上做，或者在这次修改里重新填写", "Stored passwords and keys go only where they were saved for: pointing them elsewhere is done on the computer, or enter them again with this change"), passes: "secrets again" };
  return {
    refused: { "team.settings.save": safety, "team.roles.save": safety, "team.roles.delete": safety, "team.setRole": safety, "team.cancelInvite": refusal("pairing", "配对、移除设备、加入或离开团队只能在电脑上做", "Pairing or removing devices, and joining or leaving a team, is only done on the computer"), "conn.trustCert": trust, "tunnel.trustHostKey": trust },
    limits: {
      "team.invite": { roleId: { ...safety, passes: { not: MOCK_ROLES.filter((r) => r.builtin).map((r) => r.id) } } },
      "env.save": { guards: { ...safety, passes: "raise" } },
      "env.delete": { id: { ...safety, passes: "not protected" } },
      "conn.save": { target: again },
      "conn.test": { target: again },
      "tunnel.save": { target: again },
      "tunnel.test": { target: again },
    },
  };
}

export const deviceHandlers: Record<string, Handler> = {
  "tablet.controls": () => tabletControls(),
  "tablets.status": () => tabletsStatus(),
  "tablets.enable": async (params, { emit }) => {
    await wait(300);
    if (params.on === true && !world.account.signedIn) fail("signed_out", localized("需要先登录 Solvance 账号", "Sign in to your Solvance account first"));
    devicesWorld.tablets.enabled = params.on === true;
    const status = tabletsStatus();
    emit("tablets", status);
    return status;
  },
  "tablets.allow": async (params, { emit }) => (await wait(200), answerPairing(params, emit, true)),
  "tablets.deny": async (params, { emit }) => (await wait(200), answerPairing(params, emit, false)),
  "tablets.revoke": async (params, { emit }) => {
    await wait(300);
    const t = devicesWorld.tablets;
    if (!t.enabled) fail("remote_off", localized("远程访问没有开", "Remote access is off"));
    if (!t.screens.some((s) => s.id === params.id)) fail("not_found", localized("没有这台平板", "No such tablet"));
    t.screens = t.screens.filter((s) => s.id !== params.id);
    const status = tabletsStatus();
    emit("tablets", status);
    return status;
  },
  "tablets.log": async (params) => {
    await wait(120);
    const limit = Math.min(1000, Math.max(1, Number(params.limit ?? 200) || 1));
    return devicesWorld.tablets.log.filter((e) => !params.screen || e.screen === params.screen).slice(0, limit);
  },
  "speech.vocabulary": async () => (await wait(100), vocabulary()),
  "speech.vocabulary.teamWords": async (params) => {
    await wait(150);
    if (currentWorkspace().kind !== "team") fail("forbidden", localized("只有团队工作区有团队的词", "Only a team workspace has team words"));
    if (Number(params.version ?? 0) !== devicesWorld.words.teamVersion) fail("conflict", localized("团队的词已经变了", "The team words changed"), { status: 409 });
    const before = new Map(devicesWorld.words.team.map((t) => [t.word, t.addedBy]));
    devicesWorld.words.team = words(params).map((word) => ({ word, addedBy: before.has(word) ? (before.get(word) ?? null) : "Lin Wei" }));
    devicesWorld.words.teamVersion += 1;
    return vocabulary();
  },
  "speech.vocabulary.myWords": async (params) => {
    await wait(150);
    devicesWorld.words.mine = words(params);
    return vocabulary();
  },
  "speech.vocabulary.forget": async (params) => {
    await wait(100);
    devicesWorld.words.pairs = params.pair == null ? [] : devicesWorld.words.pairs.filter((p) => p.id !== params.pair);
    return vocabulary();
  },
  "speech.vocabulary.promote": async (params) => {
    await wait(150);
    const w = devicesWorld.words;
    const word = params.pairId != null ? w.pairs.find((p) => p.id === params.pairId)?.meant : typeof params.word === "string" ? params.word : undefined;
    if (!word) fail("not_found", localized("没有这个词", "No such word"));
    if (!w.team.some((t) => t.word.toLowerCase() === word.toLowerCase())) w.team.push({ word, addedBy: "Lin Wei" });
    w.teamVersion += 1;
    return vocabulary();
  },
  "speech.licenses": async () => {
    await wait(100);
    return [
      { name: "sherpa-onnx", version: "1.10.0", license: "Apache-2.0", url: "https://github.com/k2-fsa/sherpa-onnx", notice: "Copyright (c) Xiaomi Corporation" },
      { name: "Parakeet TDT 0.6B v2", version: "2", license: "CC BY 4.0", url: "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2", notice: "NVIDIA" },
    ];
  },
};
