// The request client: one call function, one event subscription, one error type, the page mode.

export { rpcCall } from "./rpc";
export { onCoreEvent, deliverEvent } from "./events";
export { CallError, toCallError } from "./errors";
export { pageMode, backendKind } from "./mode";
export type { PageMode } from "./mode";
export { setRemoteConnection } from "./remote";
