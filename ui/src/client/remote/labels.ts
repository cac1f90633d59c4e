// The fixed ASCII labels that bind the link's hashes and keys to their purpose. The computer
// uses the very same bytes (remote/labels.hpp); both sides are tested against one vector file,
// so a label changed on one side only fails the tests. Changing one unpairs every tablet.

export const LABELS = {
  fingerprint: "lanx-fp1",
  commitment: "lanx-commit1",
  code: "lanx-code",
  pairOk: "lanx-pairok1",
  transcript: "lanx-hs-v1",
  channelKey: "lanx-channel-v1",
  clientToHost: "c2h",
  hostToClient: "h2c",
  decisionPrefix: "lxd1.",
} as const;

export type LabelName = keyof typeof LABELS;

export function labelBytes(name: LabelName): Uint8Array {
  return new TextEncoder().encode(LABELS[name]);
}
