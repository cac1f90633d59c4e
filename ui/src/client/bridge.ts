// Bridge mode: a plain browser page talking to a local core host over HTTP. A request is one POST
// of {method, params} to "<bridge>/rpc"; the reply body is {result} or {error}.

import { CallError, replyError } from "./errors";

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>;

export async function bridgeCall(
  base: string,
  method: string,
  params: unknown,
  fetcher: FetchLike = (url, init) => fetch(url, init),
): Promise<unknown> {
  let response: Response;
  try {
    response = await fetcher(`${base}/rpc`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ method, params: params ?? {} }),
    });
  } catch (error) {
    throw new CallError("internal", error instanceof Error ? error.message : String(error));
  }
  let body: unknown;
  try {
    body = JSON.parse(await response.text());
  } catch {
    throw new CallError("internal", `HTTP ${response.status}`);
  }
  const hasError = typeof body === "object" && body !== null && (body as { error?: unknown }).error != null;
  if (!response.ok || hasError) throw replyError(response.status, body);
  return typeof body === "object" && body !== null ? (body as { result?: unknown }).result : undefined;
}
