// The desktop shell's page-side event interface. The shell delivers an event by evaluating
// `window.__lanxShellEvent(name, payload)` in the page; listeners subscribe here by event name.

type Listener = (payload: unknown) => void;

const listeners = new Map<string, Set<Listener>>();

function dispatch(name: unknown, payload: unknown): void {
  if (typeof name !== "string") return;
  for (const listener of [...(listeners.get(name) ?? [])]) listener(payload);
}

(globalThis as { __lanxShellEvent?: typeof dispatch }).__lanxShellEvent = dispatch;

export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}
