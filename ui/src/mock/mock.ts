// The mock back end loaded in place of the core when the page address carries `mock`: every
// request goes to mockCall, which answers from a simulated world kept in memory.

import { agentHandlers } from "./agent";
import { dataHandlers } from "./data";
import { generalHandlers } from "./general";
import { redisHandlers } from "./engines/redis";
import { mongoHandlers } from "./engines/mongo";
import { elasticHandlers } from "./engines/elastic";
import { deviceHandlers } from "./devices";
import { settingsHandlers } from "./settings";
import { speechHandlers } from "./speech";
import { teamRequestHandlers } from "./teamRequests";
import { teamSpaceHandlers } from "./teamSpaces";
import type { Emit } from "./handlers";
import { fail } from "./util";

export async function mockCall(method: string, params: unknown, emit: Emit): Promise<unknown> {
  const handler = deviceHandlers[method] ?? settingsHandlers[method] ?? teamRequestHandlers[method] ?? teamSpaceHandlers[method] ?? agentHandlers[method] ?? dataHandlers[method] ?? generalHandlers[method] ?? redisHandlers[method] ?? mongoHandlers[method] ?? elasticHandlers[method] ?? speechHandlers[method];
  if (!handler) fail("not_found", `mock: ${method} not implemented`);
  const args = typeof params === "object" && params !== null ? (params as Record<string, unknown>) : {};
  const result = await handler(args, { emit });
  // The page never shares objects with the simulation.
  return JSON.parse(JSON.stringify(result ?? {}));
}
