// A test tablet for the remote-access tests: the tablet's side of the relay link, built on the
// page's own modules (ui/src/client/remote, compiled here from their TypeScript with the page's
// own compiler) and the `ws` client pinned in testing/npm. Node's WebCrypto holds its keys.
//
//   node tablet.mjs <relay base ws://…/v1/remote> <host id> [platform]
//
// Driven by one JSON command per line on standard input; tells what happens as one JSON line per
// event on standard output:
//   {"cmd":"pair"}              connects as a new device and asks to pair, as the page does; prints
//                               {"event":"code","code"} when the computer revealed its nonce,
//                               {"event":"allowed"} when its proven "pair-ok" came, then {"event":
//                               "paired","device"} or {"event":"failed","code","message"} (what
//                               the tablet would store: {"event":"pinned","key"} only on success)
//   {"cmd":"confirm"}           the person says the codes match
//   {"cmd":"cancel"}            the person cancels the pairing
//   {"cmd":"send","message":{}} sends a raw relay message on the open socket
//   {"cmd":"signingKey"}        prints {"event":"signingKey","key"}: the screen's signing key as
//                               the computer pins it
//   {"cmd":"sign","request":{kind,id,decision,extra},"context":{host,product,screen},"now"?}
//                               prints {"event":"signed","token"}: the decision signed with it
//   {"cmd":"connect"}           opens the encrypted channel to the paired computer; prints each
//                               channel message as {"event":"channel","message"}, then
//                               {"event":"ready"} or {"event":"failed","code","message"}; the
//                               link's end as {"event":"linkClosed","code","reason","by"}
//   {"cmd":"request","id","method","path","body"}   one request through the channel; prints
//                               {"event":"answer","id","status","body"} or "failed" with the id
//   {"cmd":"rpc","id","method","params"}  a POST /rpc of {method, params}, printed likewise
//   {"cmd":"log","limit"}       the computer's connection log as the page reads it; prints
//                               {"event":"log","entries"} or "failed"
//   {"cmd":"push","push"}       hands the computer a push registration (null removes it) as the
//                               page does; prints {"event":"pushed"} or "failed"
//   {"cmd":"stream","id","path"} opens a stream; prints {"event":"stream","id","kind":"open"|
//                               "text"|"close",…}; {"cmd":"closeStream","id"} closes it
//   {"cmd":"quit"}              closes and ends
// Every relay message that arrives is printed too, as {"event":"message","message"}; a close as
// {"event":"closed","code","reason"}.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, "..", "..");
const requireFrom = (dir) => createRequire(path.join(dir, "package.json"));
const WebSocket = requireFrom(path.join(root, "testing", "npm"))("ws");
const ts = requireFrom(path.join(root, "ui"))("typescript");

// The page's modules, compiled into one folder with their relative imports pointed at it.
async function pageModules() {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "lanternix-tablet-"));
  const sources = [
    ["src/client/errors.ts", "errors.mjs"],
    ...fs
      .readdirSync(path.join(root, "ui", "src", "client", "remote"))
      .filter((name) => name.endsWith(".ts") && !name.endsWith(".test.ts") && !name.endsWith(".d.ts"))
      .map((name) => [`src/client/remote/${name}`, name.replace(/\.ts$/, ".mjs")]),
  ];
  for (const [source, target] of sources) {
    const text = fs.readFileSync(path.join(root, "ui", source), "utf8");
    const js = ts.transpileModule(text, {
      compilerOptions: { module: ts.ModuleKind.ES2022, target: ts.ScriptTarget.ES2022 },
    }).outputText;
    const pointed = js.replace(/from "(\.\.?\/)(?:[^"]*\/)?([^"/]+)"/g, 'from "./$2.mjs"');
    fs.writeFileSync(path.join(out, target), pointed);
  }
  const load = (name) => import(pathToFileURL(path.join(out, name)).href);
  return {
    bytes: await load("bytes.mjs"),
    pairing: await load("pairing.mjs"),
    link: await load("link.mjs"),
    decisions: await load("decisions.mjs"),
    channel: await load("channel.mjs"),
    routes: await load("screenRoutes.mjs"),
  };
}

const [relay, hostId, platform = "ios"] = process.argv.slice(2);
const { bytes, pairing, link: links, decisions, channel, routes } = await pageModules();
const say = (event) => process.stdout.write(JSON.stringify(event) + "\n");

const keys = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
const publicKey = new Uint8Array(await crypto.subtle.exportKey("raw", keys.publicKey));
const device = "k" + bytes.b64url(crypto.getRandomValues(new Uint8Array(12)));
const signing = await decisions.newSigningKey();
const agreement = channel.webCryptoAgreement(publicKey, keys.privateKey);

let socket = null;
let hostKey = null;
let link = null;
const streams = new Map();

function newSocket(url, protocols) {
  const ws = new WebSocket(url, protocols);
  ws.binaryType = "arraybuffer";
  return ws;
}

async function connect() {
  if (!hostKey) return say({ event: "failed", code: "not_paired", message: "not paired" });
  link = new links.HostLink({
    relay, hostId, deviceId: device, agreement, hostKey, socket: newSocket,
  });
  link.onchannelmessage = (message) => say({ event: "channel", message });
  link.onclose = (event) => say({ event: "linkClosed", code: event.code, reason: event.reason, by: event.by });
  try {
    await link.connect();
    say({ event: "ready" });
  } catch (error) {
    say({ event: "failed", code: error.code ?? "internal", message: error.message });
  }
}

async function told(event, asking) {
  try {
    say({ event, ...(await asking()) });
  } catch (error) {
    say({ event: "failed", code: error.code ?? "internal", message: error.message });
  }
}

async function answer(id, asking) {
  try {
    const got = await asking();
    say({ event: "answer", id, status: got.status, body: got.body });
  } catch (error) {
    say({ event: "failed", id, code: error.code ?? "internal", message: error.message });
  }
}

function stream(id, streamPath) {
  const opened = link.stream(streamPath);
  streams.set(id, opened);
  opened.onopen = () => say({ event: "stream", id, kind: "open" });
  opened.onmessage = (data) => say({ event: "stream", id, kind: "text", data: String(data) });
  opened.onclose = (code, reason) => say({ event: "stream", id, kind: "close", code, reason });
}

let confirmed = () => undefined;
let cancelling = new AbortController();

function pair() {
  const exchange = new pairing.PairingExchange(agreement, platform);
  const url = `${relay}/hosts/${encodeURIComponent(hostId)}/connect?role=client&device=${encodeURIComponent(device)}`;
  socket = new WebSocket(url, ["lanternix.v1"]);
  socket.on("message", (data, binary) => binary || say({ event: "message", message: JSON.parse(String(data)) }));
  socket.on("close", (code, reason) => say({ event: "closed", code, reason: String(reason) }));
  const matched = new Promise((done) => (confirmed = done));
  cancelling = new AbortController();
  const watch = { onCode: (code) => say({ event: "code", code }), onAllowed: () => say({ event: "allowed" }) };
  pairing.pairOnSocket(socket, exchange, watch, matched, cancelling.signal).then(
    (key) => {
      hostKey = key;
      say({ event: "pinned", key: bytes.b64url(key) });
      say({ event: "paired", device });
    },
    (error) => say({ event: "failed", code: error.code ?? "internal", message: error.message }),
  );
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const command = JSON.parse(line);
  if (command.cmd === "pair") pair();
  if (command.cmd === "confirm") confirmed();
  if (command.cmd === "cancel") cancelling.abort();
  if (command.cmd === "send") socket?.send(JSON.stringify(command.message));
  if (command.cmd === "connect") await connect();
  if (command.cmd === "request")
    void answer(command.id, () => link.request(command.method, command.path, command.body));
  if (command.cmd === "rpc")
    void answer(command.id, () =>
      link.request("POST", "/rpc", JSON.stringify({ method: command.method, params: command.params ?? {} })));
  if (command.cmd === "log") void told("log", async () => ({ entries: await routes.connectionLog(link, command.limit) }));
  if (command.cmd === "push") void told("pushed", async () => void (await routes.registerPush(link, command.push ?? null)));
  if (command.cmd === "stream") stream(command.id, command.path);
  if (command.cmd === "closeStream") streams.get(command.id)?.close();
  if (command.cmd === "signingKey") say({ event: "signingKey", key: await decisions.signingKeyText(signing.publicKey) });
  if (command.cmd === "sign") {
    const decision = decisions.makeDecision(command.request, command.context, command.now ?? Date.now());
    say({ event: "signed", token: await decisions.signDecision(signing.privateKey, decision) });
  }
  if (command.cmd === "quit") break;
}
socket?.close(1000, "bye");
link?.close();
process.exit(0);
