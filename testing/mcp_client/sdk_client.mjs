// An outside MCP client for the server's tests, built on the official TypeScript SDK: connects
// over Streamable HTTP with a bearer token, initialises, lists the tools, optionally calls one,
// ends its session and prints one JSON line with what it saw.
//
//   node sdk_client.mjs <url> <token> [tool name] [arguments as JSON]
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

// The SDK pinned in testing/npm.
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, "..", "npm", "node_modules", "@modelcontextprotocol", "sdk", "dist");
const sdk = (name) => pathToFileURL(path.join(root, "esm", name)).href;

const { Client } = await import(sdk("client/index.js"));
const { StreamableHTTPClientTransport } = await import(sdk("client/streamableHttp.js"));

const [url, token, tool, args] = process.argv.slice(2);
const seen = {};
try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "lanternix-test", version: "1.0.0" });
  client.onerror = (error) => {
    seen.transportErrors = [...(seen.transportErrors ?? []), String(error)];
  };
  await client.connect(transport);
  seen.sessionId = transport.sessionId;
  seen.protocolVersion = transport.protocolVersion ?? null;
  seen.server = client.getServerVersion();
  seen.capabilities = client.getServerCapabilities();
  seen.tools = (await client.listTools()).tools.map((t) => t.name);
  if (tool) {
    seen.call = await client.callTool({ name: tool, arguments: args ? JSON.parse(args) : {} });
  }
  await transport.terminateSession();
  seen.terminated = transport.sessionId === undefined;
  await client.close();
  seen.ok = true;
} catch (error) {
  seen.ok = false;
  seen.error = String(error?.stack ?? error);
}
process.stdout.write(JSON.stringify(seen) + "\n");
process.exit(seen.ok ? 0 : 1);
