// The shape of a mock handler: the call's params and the emit function of the page.

export type Emit = (name: string, payload: unknown) => void;
export type Handler = (params: Record<string, unknown>, ctx: { emit: Emit }) => unknown;
