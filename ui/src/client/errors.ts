// The one error shape every failed call rejects with, and the mapping from whatever a back end
// rejected with (an error record, a JSON text, a plain text, an exception) onto it.

export class CallError extends Error {
  readonly code: string;
  readonly data?: unknown;

  constructor(code: string, message: string, data?: unknown) {
    super(message);
    this.name = "CallError";
    this.code = code;
    if (data !== undefined) this.data = data;
  }
}

function fromRecord(record: { code: unknown; message?: unknown; data?: unknown }): CallError {
  const message = typeof record.message === "string" ? record.message : String(record.message ?? "");
  return new CallError(String(record.code), message, record.data);
}

function hasCode(value: unknown): value is { code: unknown; message?: unknown; data?: unknown } {
  return typeof value === "object" && value !== null && "code" in value;
}

export function toCallError(error: unknown): CallError {
  if (error instanceof CallError) return error;
  if (hasCode(error)) return fromRecord(error);
  if (typeof error === "string") {
    try {
      const parsed: unknown = JSON.parse(error);
      if (hasCode(parsed)) return fromRecord(parsed);
    } catch {
      // not JSON: the text itself is the message
    }
    return new CallError("internal", error);
  }
  if (error instanceof Error) return new CallError("internal", error.message);
  return new CallError("internal", String(error));
}

/** The failure of an HTTP-style reply: its error member, else "HTTP {status}". */
export function replyError(status: number, body: unknown): CallError {
  const error = typeof body === "object" && body !== null ? (body as { error?: unknown }).error : undefined;
  return error != null ? toCallError(error) : new CallError("internal", `HTTP ${status}`);
}
