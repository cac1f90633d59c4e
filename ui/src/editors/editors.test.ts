import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import type { EnvNode } from "../state/types";
import { changeKind, changesTrustedPin, connRecord, connSecrets, formFromNode, leavesStoredSecret, newConnForm, NEW_TUNNEL, typeHost, UNCHANGED, validateConn, type ConnForm, type ConnSecrets } from "./connForm";
import { envFormFromNode, envRecord, newEnvForm, pickPolicy, readPolicy, setProtected, validateEnvName } from "./envForm";
import { keyKindLabel, newTunnelForm, setTunnelHost, tunnelLeavesStoredSecret, tunnelRecord, tunnelSecrets, validateTunnel, EMPTY_TUNNEL_SECRETS, type TunnelForm } from "./tunnelForm";
import { connSheetReducer, connTicket, initialSheetState, savePlan, tunnelChoice, tunnelTicket, type ConnSheetAction, type ConnSheetState } from "./connSheetState";

setLanguage("en");

const env: EnvNode = { id: "e1", name: "prod", access: "write", requireTls: false, tunnels: [], connections: [{ id: "c1", name: "mysql-main", kind: "mysql" }] };
const filled = (patch: Partial<ConnForm> = {}): ConnForm => ({ ...newConnForm(env), name: "shop", host: "db.example.com", ...patch });

describe("connection form", () => {
  it("follows the default port of a new kind only when the port was the old default or empty", () => {
    expect(changeKind(filled({ port: "3306" }), "postgres").port).toBe("5432");
    expect(changeKind(filled({ port: "3307" }), "postgres").port).toBe("3307");
    expect(changeKind(filled({ port: "" }), "redis").port).toBe("6379");
    expect(changeKind(filled(), "elastic").options).toEqual({ scheme: "https" });
  });

  it("switches a MongoDB host under the hosted domain to SRV, but not a private-link one", () => {
    const mongo = changeKind(filled({ tls: "disable" }), "mongo");
    const atlas = typeHost(mongo, "cluster0.ab12c.mongodb.net");
    expect([atlas.options.srv, atlas.tls]).toEqual([true, "prefer"]);
    expect(typeHost(mongo, "pl-0-eu-west-1.ab12c.mongodb.net").options.srv).toBeUndefined();
  });

  it.each([
    [{ name: " " }, "Give the connection a name"],
    [{ name: "mysql-main " }, "prod already has a connection called mysql-main"],
    [{ host: "" }, "Enter a host"],
    [{ port: "70000" }, "The port must be between 1 and 65535"],
    [{ kind: "redis" as const, port: "6379", database: "x1" }, "The Redis DB number must be a number (0–15)"],
    [{}, null],
  ])("validates %j as %s", (patch, message) => {
    expect(validateConn(filled(patch), env, null)).toBe(message);
  });

  it("asks for TLS Require in an environment that requires it, and starts there", () => {
    const strict = { ...env, requireTls: true };
    expect(newConnForm(strict).tls).toBe("require");
    expect(validateConn(filled({ tls: "prefer" }), strict, null)).toBe('prod requires TLS: set TLS to "Require"');
  });

  it("sends a cleared password as empty text and leaves untouched ones out", () => {
    expect(connSecrets("mysql", { readPassword: { kind: "cleared" }, writePassword: { kind: "unchanged" }, esApiKey: { kind: "new", text: "k" } })).toEqual({ readPassword: "" });
    expect(connSecrets("elastic", { readPassword: { kind: "new", text: "pw" }, writePassword: { kind: "unchanged" }, esApiKey: { kind: "new", text: "k" } })).toEqual({ readPassword: "pw", esApiKey: "k" });
  });

  it("builds the record with trimmed texts, nulls for empty ones and the pending certificate", () => {
    const record = connRecord(filled({ readUser: " ro ", database: "" }), { envId: "e1", savedOptions: {}, pendingCert: "SHA256:x", tunnelId: null });
    expect(record).toMatchObject({ envId: "e1", name: "shop", port: 3306, database: null, readUser: "ro", writeUser: null, pinnedCert: "SHA256:x", tunnelId: null });
    expect(record).not.toHaveProperty("id");
  });
});

describe("stored secrets stay with their target", () => {
  const node = { id: "c1", name: "shop", kind: "mysql" as const, hasReadPassword: true, hasWritePassword: true };
  const saved = filled({ readUser: "reader", writeUser: "writer" });
  const none: ConnSecrets = { readPassword: UNCHANGED, writePassword: UNCHANGED, esApiKey: UNCHANGED };
  const typed = { kind: "new", text: "s3cret" } as const;
  it.each([
    ["a new name", { name: "shop2" }, none, false],
    ["another host", { host: "evil.example" }, none, true],
    ["another port", { port: "3307" }, none, true],
    ["TLS off", { tls: "disable" as const }, none, true],
    ["no pin before and none now", { pinnedCert: null }, none, false],
    ["another account", { readUser: "root" }, none, true],
    ["another host, one password again", { host: "evil.example" }, { ...none, readPassword: typed }, true],
    ["another host, both again", { host: "evil.example" }, { ...none, readPassword: typed, writePassword: { kind: "cleared" } as const }, false],
  ] as const)("%s", (_what, patch, secrets, leaves) => {
    expect(leavesStoredSecret(node, saved, { ...saved, ...patch }, secrets as ConnSecrets)).toBe(leaves);
  });
  it("treats a pin removed as a new target, a new connection as holding nothing, and a soft read-only copy as the write account's", () => {
    const pinned = { ...saved, pinnedCert: "ab".repeat(32) };
    expect(leavesStoredSecret(node, pinned, { ...pinned, pinnedCert: null }, none)).toBe(true);
    expect(leavesStoredSecret(null, saved, { ...saved, host: "evil.example" }, none)).toBe(false);
    const soft = { ...node, softReadOnly: true };
    expect(leavesStoredSecret(soft, saved, { ...saved, host: "evil.example" }, { ...none, writePassword: typed })).toBe(false);
  });
  describe("a MongoDB connection saved without the fields the sheet fills in", () => {
    const mongo = { ...node, kind: "mongo" as const, host: "mongo.example", port: 27017, options: { authSource: "admin", tls: "x509", custom: 1 } };
    const form = formFromNode(mongo);
    const send = (edited: ConnForm) => connRecord(edited, { id: "c1", envId: "e1", savedKind: "mongo", savedOptions: mongo.options, pendingCert: null, tunnelId: null }).options;
    it.each([
      ["a new name", { name: "renamed" }, false],
      ["a replica set typed and cleared again", { options: { ...form.options, replicaSet: "" } }, false],
      ["direct connection left off", { options: { ...form.options, directConnection: false } }, false],
      ["a replica set", { options: { ...form.options, replicaSet: "rs0" } }, true],
      ["direct connection on", { options: { ...form.options, directConnection: true } }, true],
      ["another authentication database", { options: { ...form.options, authSource: "shop" } }, true],
      ["SRV", { options: { ...form.options, srv: true } }, true],
    ] as const)("%s", (_what, patch, changed) => {
      const edited = { ...form, ...patch } as ConnForm;
      // The page asks for the secrets again exactly when what it sends differs from what is stored.
      expect(leavesStoredSecret(mongo, form, edited, none)).toBe(changed);
      expect(JSON.stringify(send(edited)) !== JSON.stringify(mongo.options)).toBe(changed);
    });
    it("keeps options the sheet does not edit when one it edits changes", () => {
      expect(send({ ...form, options: { ...form.options, replicaSet: "rs0" } })).toEqual({ authSource: "admin", tls: "x509", custom: 1, replicaSet: "rs0", directConnection: false });
    });
  });
  describe("a certificate pin only this computer holds", () => {
    const held = "ab".repeat(32);
    const pinnedHere = { ...node, pinnedCert: held, heldPin: held };
    const form = formFromNode(pinnedHere);
    it("is sent back untouched, so a save does not copy it into the saved connection", () => {
      const record = connRecord({ ...form, name: "renamed" }, { id: "c1", envId: "e1", savedKind: "mysql", savedOptions: {}, pendingCert: null, tunnelId: null, heldPin: held });
      expect(record).not.toHaveProperty("pinnedCert");
      expect(changesTrustedPin(form, held, held)).toBe(false);
    });
    it.each([
      ["forgotten on a pin this computer holds", held, null, held, true],
      ["replaced on a pin this computer holds", held, "cd".repeat(32), held, true],
      ["forgotten on a pin the saved connection carries", held, null, null, false],
      ["set where the saved connection had none", null, "cd".repeat(32), null, true],
      ["kept as saved", held, held, null, false],
    ] as const)("a pin %s", (_what, before, after, heldPin, refused) => {
      expect(changesTrustedPin({ ...form, pinnedCert: before }, after, heldPin)).toBe(refused);
      const record = connRecord({ ...form, pinnedCert: after }, { id: "c1", envId: "e1", savedKind: "mysql", savedOptions: {}, pendingCert: null, tunnelId: null, heldPin });
      if (after !== heldPin) expect(record.pinnedCert).toBe(after);
    });
  });
  it.each([
    ["unchanged", {}, EMPTY_TUNNEL_SECRETS, false, false],
    ["another host", { host: "evil.example" }, EMPTY_TUNNEL_SECRETS, false, true],
    ["another host, its password again", { host: "evil.example" }, { ...EMPTY_TUNNEL_SECRETS, password: { kind: "new", text: "pw" } }, false, false],
    ["another host, carrying a connection's password", { host: "evil.example" }, { ...EMPTY_TUNNEL_SECRETS, password: { kind: "new", text: "pw" } }, true, true],
    ["the host key removed", { hostKey: null }, EMPTY_TUNNEL_SECRETS, false, true],
  ] as const)("a tunnel edit: %s", (_what, patch, secrets, carries, leaves) => {
    const tunnelSaved: TunnelForm = { ...newTunnelForm(), id: "t1", name: "jump", host: "bastion.example", user: "deploy", auth: "password", hostKey: "SHA256:k", hasSecret: true };
    expect(tunnelLeavesStoredSecret(tunnelSaved, { ...tunnelSaved, ...patch }, secrets, carries)).toBe(leaves);
  });
});

describe("tunnel form", () => {
  const b64 = (s: string) => btoa(s);
  it.each([
    [`-----BEGIN OPENSSH PRIVATE KEY-----\n${b64("openssh-key-v1\0ssh-ed25519 AAAA")}\n-----END OPENSSH PRIVATE KEY-----`, "ED25519 · OpenSSH format"],
    [`-----BEGIN OPENSSH PRIVATE KEY-----\n${b64("openssh-key-v1\0ssh-rsa")}\n-----END OPENSSH PRIVATE KEY-----`, "OpenSSH format"],
    ["-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----", "RSA · PEM format"],
    ["-----BEGIN EC PRIVATE KEY-----", "ECDSA · PEM format"],
    ["-----BEGIN ENCRYPTED PRIVATE KEY-----", "PKCS#8 · Encrypted (needs a passphrase)"],
    ["-----BEGIN DSA PRIVATE KEY-----", "DSA private key"],
    ["ssh-ed25519 AAAA user@host", "Doesn't look like a private key (it should start with -----BEGIN … PRIVATE KEY-----)"],
    ["", ""],
  ])("labels a key text", (text, label) => {
    expect(keyKindLabel(text)).toBe(label);
  });

  it("drops the host key when the host changes, not the port", () => {
    const t = { ...newTunnelForm(), host: "bastion.a", hostKey: "SHA256:k" };
    expect(setTunnelHost(t, " bastion.a ").hostKey).toBe("SHA256:k");
    expect(setTunnelHost(t, "bastion.b").hostKey).toBeNull();
  });

  it("validates in order and refuses a public key as a private key", () => {
    const t = { ...newTunnelForm(), name: "b", host: "h", user: "deploy" };
    expect(validateTunnel({ ...t, name: "" }, EMPTY_TUNNEL_SECRETS)).toBe("Give the tunnel a name");
    expect(validateTunnel({ ...t, port: "0" }, EMPTY_TUNNEL_SECRETS)).toBe("The tunnel port must be between 1 and 65535");
    expect(validateTunnel(t, EMPTY_TUNNEL_SECRETS)).toBe("Paste a private key, or choose a file");
    expect(validateTunnel(t, { ...EMPTY_TUNNEL_SECRETS, keyText: "ssh-ed25519 AAAA" })).toBe("Invalid private key: it should start with -----BEGIN … PRIVATE KEY-----");
    expect(validateTunnel({ ...t, auth: "password" }, EMPTY_TUNNEL_SECRETS)).toBeNull();
  });

  it("sends only the secrets of the chosen authentication", () => {
    const s = { password: { kind: "new" as const, text: "pw" }, keyText: "KEY", keyFile: null, passphrase: { kind: "cleared" as const } };
    expect(tunnelSecrets("password", s)).toEqual({ password: "pw" });
    expect(tunnelSecrets("key", s)).toEqual({ privateKey: "KEY", passphrase: "" });
  });
});

describe("environment form", () => {
  it.each([
    ["", "Enter an environment name"],
    ["a".repeat(33), "Environment names can only use letters, digits and _ . - (up to 32 characters)"],
    ["my env", "Environment names can only use letters, digits and _ . - (up to 32 characters)"],
    ["生产-2", null],
    ["a".repeat(32), null],
  ])("name %j", (name, message) => {
    expect(validateEnvName(name)).toBe(message);
  });

  it("switches a new protected environment to Schema only and back", () => {
    const on = setProtected(newEnvForm(), true, null);
    expect(on.aiPolicy).toBe("schema");
    expect(setProtected(on, false, null).aiPolicy).toBe("full");
  });

  it("keeps a policy picked by hand when protection is turned on", () => {
    expect(setProtected(pickPolicy(newEnvForm(), "full"), true, null).aiPolicy).toBe("full");
  });

  it.each([
    ["full", "full"],
    ["schema", "schema"],
    ["off", "off"],
    [undefined, "full"],
    [null, "full"],
    ["readonly", null],
    ["FULL", null],
    [3, null],
    [{ mode: "full" }, null],
  ])("reads the stored AI policy %j as %j", (stored, policy) => {
    expect(readPolicy(stored)).toBe(policy);
  });

  it("keeps an unknown stored AI policy on save unless one is picked", () => {
    const form = envFormFromNode({ name: " prod ", protected: true, aiPolicy: "readonly" });
    expect(form.aiPolicy).toBeNull();
    expect(envRecord(form, "e1")).toEqual({ id: "e1", name: "prod", protected: true, requireTls: false });
    expect(envRecord(setProtected(form, false, null), "e1")).not.toHaveProperty("aiPolicy");
    expect(envRecord(pickPolicy(form, "off"), "e1")).toMatchObject({ aiPolicy: "off" });
    expect(envRecord(newEnvForm(), null)).toEqual({ name: "", protected: false, requireTls: false, aiPolicy: "full" });
  });
});

describe("connection sheet state", () => {
  const withTunnel: EnvNode = { ...env, tunnels: [{ id: "tun1", name: "bastion", host: "b.example.com", port: 22, user: "deploy", auth: "key", hasSecret: true }] };
  const fresh = () => initialSheetState("connection", withTunnel, null, null);
  const apply = (state: ConnSheetState, ...actions: ConnSheetAction[]) => actions.reduce(connSheetReducer, state);
  const ok = { ok: true as const, info: {}, latencyMs: 3 };

  it("shows a test's answer only while nothing was edited and no later test of that account started", () => {
    const started = apply(fresh(), { type: "testStart", slot: "read", test: 1 });
    const ticket = connTicket(fresh(), 1);
    expect(apply(started, { type: "testDone", slot: "read", ticket, result: ok }).results.read).toEqual(ok);
    // Typed while it ran: the edit stays, the answer about the old values is dropped.
    const typed = apply(started, { type: "edit", form: { ...started.form, host: "db2.example.com" } }, { type: "testDone", slot: "read", ticket, result: ok });
    expect(typed.form.host).toBe("db2.example.com");
    expect(typed.results.read).toBeUndefined();
    const password = apply(started, { type: "secret", key: "readPassword", state: { kind: "new", text: "pw" } }, { type: "testDone", slot: "read", ticket, result: ok });
    expect(password.results.read).toBeUndefined();
    const again = apply(started, { type: "testStart", slot: "read", test: 2 }, { type: "testDone", slot: "read", ticket, result: ok });
    expect(again.results.read).toEqual({ busy: true });
    // A test of the other account does not replace this one.
    const other = apply(started, { type: "testStart", slot: "write", test: 2 }, { type: "testDone", slot: "read", ticket, result: ok });
    expect(other.results.read).toEqual(ok);
  });

  it("keeps tunnel edits typed while its test runs, and drops that test's answer", () => {
    const base = apply(fresh(), { type: "chooseTunnel", env: withTunnel, value: "tun1" });
    const ticket = tunnelTicket(base, 7);
    const running = apply(base, { type: "tunnelTestStart", pendingHostKey: "SHA256:abc", test: 7 });
    const answer = { ok: false as const, error: { code: "hostkey_unknown", message: "First connection", data: { fingerprint: "SHA256:abc" } } };
    expect(apply(running, { type: "tunnelTestDone", ticket, result: answer }).tunnel.test).toEqual(answer);
    const edited = apply(running, { type: "tunnelEdit", patch: { form: { ...running.tunnel.form, user: "ops" } } }, { type: "tunnelTestDone", ticket, result: answer });
    expect(edited.tunnel.form.user).toBe("ops");
    expect(edited.tunnel.pendingHostKey).toBe("SHA256:abc");
    expect(edited.tunnel.test).toBeNull();
  });

  it("saves again into what a failed save already stored", () => {
    const filledIn = apply(
      fresh(),
      { type: "edit", form: { ...fresh().form, name: "shop", host: "db.example.com" } },
      { type: "chooseTunnel", env: withTunnel, value: NEW_TUNNEL },
      { type: "tunnelEdit", patch: { form: { ...newTunnelForm(), name: "jump", host: "j.example.com", user: "deploy" }, secrets: { ...EMPTY_TUNNEL_SECRETS, keyText: "-----BEGIN OPENSSH PRIVATE KEY-----" } } },
    );
    expect(savePlan(filledIn, "connection", null)).toEqual({ conn: true, tunnel: true, tunnelOnly: false, connId: null });
    // The tunnel was stored, then the connection's save failed: the tunnel is not saved again.
    const tunnelDone = apply(filledIn, { type: "saveStart" }, { type: "tunnelStored", id: "tun9" }, { type: "tunnelSaved", id: "tun9", forConnection: true }, { type: "saveFailed", text: "network down" });
    expect(savePlan(tunnelDone, "connection", null)).toEqual({ conn: true, tunnel: false, tunnelOnly: false, connId: null });
    expect(tunnelChoice(tunnelDone)).toBe("tun9");
    expect(tunnelDone.tunnel.form).toMatchObject({ id: "tun9", hasSecret: true });
    expect([tunnelDone.busy, tunnelDone.footer]).toEqual([false, "network down"]);
    // Stored, but its host key was not trusted: saving again updates the same tunnel.
    const keyFailed = apply(filledIn, { type: "tunnelStored", id: "tun9" }, { type: "saveFailed", text: "x" });
    expect(tunnelRecord(keyFailed.tunnel.form, "e1", null)).toMatchObject({ id: "tun9" });
    // The connection was stored, then trusting its certificate failed: the same id is saved again.
    const connDone = apply(tunnelDone, { type: "connStored", id: "conn5" }, { type: "saveFailed", text: "x" });
    expect(savePlan(connDone, "connection", null).connId).toBe("conn5");
  });

  it("saves a new tunnel alone when nothing of the connection was filled", () => {
    const onlyTunnel = apply(fresh(), { type: "chooseTunnel", env: withTunnel, value: NEW_TUNNEL });
    expect(savePlan(onlyTunnel, "connection", null)).toMatchObject({ conn: false, tunnel: true, tunnelOnly: true });
    expect(onlyTunnel.tab).toBe("tunnel");
    expect(savePlan(initialSheetState("tunnel", withTunnel, null, "tun1"), "tunnel", null)).toMatchObject({ conn: false, tunnel: true });
  });
});
