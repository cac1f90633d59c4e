// rpcCall: the one way every screen reaches the back end, whichever mode the page runs in.

import { bridgeCall } from "./bridge";
import { toCallError } from "./errors";
import { deliverEvent } from "./events";
import { backendKind, bridgeAddress } from "./mode";
import { offline, remoteConnection, sendOverLink } from "./remote";
import { tabletCall } from "./tabletCalls";

type MockModule = { mockCall(method: string, params: unknown, emit: typeof deliverEvent): Promise<unknown> };

let mockModule: Promise<MockModule> | null = null;

function loadMock(): Promise<MockModule> {
  mockModule ??= import("../mock/mock");
  return mockModule;
}

async function dispatch(method: string, params: Record<string, unknown>): Promise<unknown> {
  switch (backendKind()) {
    case "remote": {
      const connection = remoteConnection();
      if (!connection) throw offline();
      return tabletCall(method, params, (m, p) => sendOverLink(connection, m, p));
    }
    case "mock":
      return (await loadMock()).mockCall(method, params, deliverEvent);
    case "desktop": {
      const { invoke } = await import("./shell/core");
      return invoke("rpc", { method, params });
    }
    case "bridge":
      return bridgeCall(bridgeAddress, method, params);
  }
}

export async function rpcCall<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await dispatch(method, params)) as T;
  } catch (error) {
    throw toCallError(error);
  }
}
