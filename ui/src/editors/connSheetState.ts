// The connection sheet's state and its rules: one reducer holds the form, the secrets typed, the
// tests and their answers, the tunnel editor, what a save already stored, and the footer.
//
// Answers arrive after the user may have moved on, so every test carries a ticket: an answer
// counts only while nothing was edited since its test started and no later test of the same
// account (or of the tunnel) replaced it. A save that failed half-way remembers what it stored, so
// saving again updates those records instead of creating a second connection or tunnel.

import type { ConnNode, EnvNode } from "../state/types";
import { NEW_TUNNEL, UNCHANGED, formFromNode, newConnForm, onlyTunnelFilled, type ConnForm, type ConnSecrets } from "./connForm";
import { tunnelChanged, type TestFailure, type TunnelEditor, type TunnelTest } from "./TunnelTab";
import { EMPTY_TUNNEL_SECRETS, newTunnelForm, tunnelFromNode, tunnelSecretsTyped } from "./tunnelForm";

export type Slot = "read" | "write";
export type SlotResult = { busy: true } | { ok: true; info: Record<string, any>; latencyMs?: number } | { ok: false; error: TestFailure };
export type SheetTab = "conn" | "tunnel";

export interface ConnSheetState {
  form: ConnForm;
  /** The form as it was opened, to tell whether anything changed. */
  savedForm: string;
  secrets: ConnSecrets;
  results: Partial<Record<Slot, SlotResult>>;
  lastSlot: Slot | null;
  pendingCert: string | null;
  tunnel: TunnelEditor;
  tab: SheetTab;
  footer: string | null;
  busy: boolean;
  /** The tunnel this sheet saved for the connection (chosen from then on). */
  savedTunnelId: string | null;
  /** The connection a save of this sheet created, when a later step of that save failed. */
  createdConnId: string | null;
  /** Counts edits of the connection form and its secrets. */
  connEdits: number;
  /** Counts edits of the tunnel editor. */
  tunnelEdits: number;
  /** The number of the latest test started, per account and for the tunnel. */
  tests: Record<Slot | "tunnel", number>;
}

/** What a test's answer must match to be shown. */
export interface TestTicket {
  edits: number;
  test: number;
}

export type ConnSheetAction =
  | { type: "edit"; form: ConnForm }
  | { type: "secret"; key: keyof ConnSecrets; state: ConnSecrets[keyof ConnSecrets] }
  | { type: "chooseTunnel"; env: EnvNode; value: string }
  | { type: "tab"; tab: SheetTab }
  | { type: "footer"; text: string | null }
  | { type: "testStart"; slot: Slot; test: number }
  | { type: "testRefused"; slot: Slot; text: string }
  | { type: "testDone"; slot: Slot; ticket: TestTicket; result: SlotResult }
  | { type: "trustCert"; fingerprint: string }
  | { type: "forgetCert" }
  | { type: "tunnelEdit"; patch: Partial<TunnelEditor> }
  | { type: "tunnelTestStart"; pendingHostKey: string | null; test: number }
  | { type: "tunnelTestDone"; ticket: TestTicket; result: TunnelTest }
  | { type: "saveStart" }
  | { type: "saveFailed"; text: string }
  | { type: "tunnelStored"; id: string }
  | { type: "tunnelSaved"; id: string; forConnection: boolean }
  | { type: "connStored"; id: string }
  | { type: "saveEnded" };

export function tunnelEditorFor(env: EnvNode, tunnelId: string): TunnelEditor {
  const node = env.tunnels.find((t) => t.id === tunnelId);
  const form = node ? tunnelFromNode(node) : newTunnelForm();
  return { form, saved: JSON.stringify(form), secrets: EMPTY_TUNNEL_SECRETS, pendingHostKey: null, test: null };
}

export function initialSheetState(kind: "connection" | "tunnel", env: EnvNode, node: ConnNode | null, id: string | null): ConnSheetState {
  const form = node ? formFromNode(node) : newConnForm(env);
  return {
    form,
    savedForm: JSON.stringify(form),
    secrets: { readPassword: UNCHANGED, writePassword: UNCHANGED, esApiKey: UNCHANGED },
    results: {},
    lastSlot: null,
    pendingCert: null,
    tunnel: tunnelEditorFor(env, kind === "tunnel" ? (id ?? "") : (node?.tunnelId ?? "")),
    tab: kind === "tunnel" ? "tunnel" : "conn",
    footer: null,
    busy: false,
    savedTunnelId: null,
    createdConnId: null,
    connEdits: 0,
    tunnelEdits: 0,
    tests: { read: 0, write: 0, tunnel: 0 },
  };
}

/** The ticket of a test numbered `test` (numbers only grow) starting from this state. */
export const connTicket = (state: ConnSheetState, test: number): TestTicket => ({ edits: state.connEdits, test });
export const tunnelTicket = (state: ConnSheetState, test: number): TestTicket => ({ edits: state.tunnelEdits, test });

/** An edit of the connection: earlier test answers and the footer no longer apply. */
function edited(state: ConnSheetState, patch: Partial<ConnSheetState>): ConnSheetState {
  return { ...state, results: {}, footer: null, ...patch, connEdits: state.connEdits + 1 };
}

export function connSheetReducer(state: ConnSheetState, action: ConnSheetAction): ConnSheetState {
  switch (action.type) {
    case "edit":
      return edited(state, { form: action.form });
    case "secret": {
      const slot: Slot | null = action.key === "readPassword" ? "read" : action.key === "writePassword" ? "write" : null;
      const results = slot ? { ...state.results, [slot]: undefined } : state.results;
      return { ...state, secrets: { ...state.secrets, [action.key]: action.state }, results, connEdits: state.connEdits + 1 };
    }
    case "chooseTunnel":
      return edited(state, {
        form: { ...state.form, tunnelId: action.value },
        savedTunnelId: null,
        tunnel: tunnelEditorFor(action.env, action.value === NEW_TUNNEL ? "" : action.value),
        tunnelEdits: state.tunnelEdits + 1,
        tab: action.value === NEW_TUNNEL ? "tunnel" : state.tab,
      });
    case "tab":
      return { ...state, tab: action.tab };
    case "footer":
      return { ...state, footer: action.text };
    case "testStart":
      return { ...state, lastSlot: action.slot, footer: null, results: { ...state.results, [action.slot]: { busy: true } }, tests: { ...state.tests, [action.slot]: action.test } };
    case "testRefused":
      return { ...state, lastSlot: action.slot, footer: action.text };
    case "testDone": {
      const { ticket, slot } = action;
      if (ticket.edits !== state.connEdits || ticket.test !== state.tests[slot]) return state;
      return { ...state, results: { ...state.results, [slot]: action.result } };
    }
    case "trustCert":
      return { ...state, pendingCert: action.fingerprint };
    case "forgetCert":
      return edited(state, { pendingCert: null, form: { ...state.form, pinnedCert: null } });
    case "tunnelEdit":
      return { ...state, tunnel: { ...state.tunnel, test: null, ...action.patch }, tunnelEdits: state.tunnelEdits + 1 };
    case "tunnelTestStart":
      return { ...state, footer: null, tunnel: { ...state.tunnel, pendingHostKey: action.pendingHostKey, test: { busy: true } }, tests: { ...state.tests, tunnel: action.test } };
    case "tunnelTestDone": {
      const { ticket } = action;
      // Edits made while the test ran stay; their answer is about what the form held before.
      if (ticket.edits !== state.tunnelEdits || ticket.test !== state.tests.tunnel) return state;
      return { ...state, tunnel: { ...state.tunnel, test: action.result } };
    }
    case "saveStart":
      return { ...state, busy: true, footer: null };
    case "saveFailed":
      return { ...state, busy: false, footer: action.text };
    case "tunnelStored":
      // The record exists now: a save again updates it.
      return { ...state, tunnel: { ...state.tunnel, form: { ...state.tunnel.form, id: action.id } } };
    case "tunnelSaved": {
      const t = state.tunnel;
      const form = { ...t.form, id: action.id, hostKey: t.pendingHostKey ?? t.form.hostKey, hasSecret: t.form.hasSecret || tunnelSecretsTyped(t.secrets) };
      const tunnel: TunnelEditor = { form, saved: JSON.stringify(form), secrets: EMPTY_TUNNEL_SECRETS, pendingHostKey: null, test: null };
      if (!action.forConnection) return { ...state, tunnel };
      return { ...state, tunnel, savedTunnelId: action.id, form: { ...state.form, tunnelId: action.id } };
    }
    case "connStored":
      return { ...state, createdConnId: action.id };
    case "saveEnded":
      return { ...state, busy: false };
  }
}

/** The tunnel the connection goes through: the one saved here, else the one chosen. */
export const tunnelChoice = (state: ConnSheetState) => state.savedTunnelId ?? state.form.tunnelId;

/** A password or key typed here and not saved: closing would lose it, so the sheet asks first. */
export function secretsTyped(state: ConnSheetState): boolean {
  return Object.values(state.secrets).some((s) => s.kind === "new" && s.text !== "") || tunnelSecretsTyped(state.tunnel.secrets);
}

export function isDirty(state: ConnSheetState): boolean {
  return JSON.stringify(state.form) !== state.savedForm || Object.values(state.secrets).some((s) => s.kind !== "unchanged") || tunnelChanged(state.tunnel) || state.pendingCert !== null;
}

export interface SavePlan {
  /** The connection's fields are checked and saved. */
  conn: boolean;
  /** The tunnel editor's fields are checked and saved first. */
  tunnel: boolean;
  /** Only a new tunnel was filled in a new connection's sheet: save it and stay. */
  tunnelOnly: boolean;
  /** The connection's id to send: the sheet's own, or the one a failed save created. */
  connId: string | null;
}

export function savePlan(state: ConnSheetState, kind: "connection" | "tunnel", node: ConnNode | null): SavePlan {
  const choice = tunnelChoice(state);
  const newTunnel = choice === NEW_TUNNEL;
  const connId = node?.id ?? state.createdConnId;
  const tunnelOnly = kind === "connection" && !connId && newTunnel && onlyTunnelFilled(state.form, state.secrets);
  return {
    conn: kind === "connection" && !tunnelOnly,
    tunnel: kind === "tunnel" || newTunnel || (Boolean(choice) && tunnelChanged(state.tunnel)),
    tunnelOnly,
    connId,
  };
}
