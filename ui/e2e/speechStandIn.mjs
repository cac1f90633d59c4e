// A recogniser stand-in in front of the real core host, for what the real core never answers (a
// finish refused with 410, a core without speech methods) and to see the pieces the page sends:
// the speech requests that a test scripts are answered by the script (and recorded), and every
// other request, the event stream included, goes on to the core unchanged. A script's handler
// answers a result or throws {code, message, data}; the page sees the core's error shape.

import { request as httpRequest, createServer } from "node:http";

export async function startSpeechStandIn(coreBase, script) {
  const core = new URL(coreBase);
  const calls = [];
  const waiters = new Set();
  const heard = () => {
    for (const waiter of [...waiters]) waiter();
  };
  const forward = (req, res, body) => {
    const onward = httpRequest({ host: core.hostname, port: core.port, path: req.url, method: req.method, headers: { ...req.headers, host: core.host } }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    onward.on("error", () => res.destroy());
    res.on("close", () => onward.destroy());
    if (body === undefined) req.pipe(onward);
    else onward.end(body);
  };
  const server = createServer((req, res) => {
    if (req.method !== "POST" || !req.url.endsWith("/rpc")) return forward(req, res);
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const { method, params } = JSON.parse(body.toString());
      const handler = script[method];
      if (!handler) return forward(req, res, body);
      calls.push({ method, params });
      let answer;
      try {
        answer = { result: handler(params) ?? {} };
      } catch (error) {
        answer = { error: { code: error.code ?? "speech", message: error.message ?? "", ...(error.data ? { data: error.data } : {}) } };
      }
      res.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": req.headers.origin ?? "*", Vary: "Origin" });
      res.end(JSON.stringify(answer));
      heard();
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    base: `${origin}${core.pathname}`,
    calls,
    /** The params of every scripted call of `method`, in order. */
    sent: (method) => calls.filter((call) => call.method === method).map((call) => call.params),
    /** Resolves once `check()` holds, looked at after each scripted call. */
    until: (check) =>
      new Promise((done) => {
        if (check()) return done();
        const waiter = () => {
          if (!check()) return;
          waiters.delete(waiter);
          done();
        };
        waiters.add(waiter);
      }),
    // The page's event stream through here stays open until it is cut.
    stop: () =>
      new Promise((done) => {
        server.close(done);
        server.closeAllConnections();
      }),
  };
}
