// A stand-in core host for the bridge mode: POST <base>/rpc answers {result} or {error}, and
// <base>/events streams {name, payload} as server-sent events. Each method's handler answers
// its result, a promise of it, or throws (rejects) an error with an optional code.

import { createServer } from "node:http";

export function startFakeBridge(secret, answers) {
  const streams = new Set();
  const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "Content-Type" };
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (req.method === "OPTIONS") {
      res.writeHead(204, { ...cors, "Access-Control-Allow-Methods": "POST" }).end();
      return;
    }
    if (path === `/${secret}/events`) {
      res.writeHead(200, { ...cors, "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(": open\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    if (path !== `/${secret}/rpc` || req.method !== "POST") {
      res.writeHead(404, cors).end();
      return;
    }
    let text = "";
    req.on("data", (chunk) => (text += chunk));
    req.on("end", () => {
      const { method, params } = JSON.parse(text);
      const handler = answers[method];
      if (!handler) {
        res.writeHead(404, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ error: { code: "not_found", message: `unknown method ${method}` } }));
        return;
      }
      // A handler may answer later (a promise) and may fail with its own {code, message}.
      new Promise((done) => done(handler(params))).then(
        (result) => res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ result })),
        (error) => res.writeHead(500, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ error: { code: error.code ?? "boot", message: error.message } })),
      );
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        server,
        origin: `http://127.0.0.1:${server.address().port}`,
        base: `http://127.0.0.1:${server.address().port}/${secret}`,
        emit(name, payload) {
          for (const res of streams) res.write(`data: ${JSON.stringify({ name, payload })}\n\n`);
        },
        close() {
          for (const res of streams) res.end();
          server.close();
        },
      }),
    ),
  );
}
