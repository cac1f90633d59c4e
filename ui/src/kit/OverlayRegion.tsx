// Error regions for what floats above the window (sheets, settings, dialogs, approvals, menus):
// the error card shows in a dialog, so a record an overlay cannot draw never takes the window down.

import { useState, type ReactNode } from "react";
import { Dialog } from "./Dialog";
import { ErrorBoundary } from "./ErrorBoundary";

/** An overlay region's error card, in a dialog that closes like the overlay did. */
export function overlayFrame(card: ReactNode, onClose: () => void): ReactNode {
  return (
    <Dialog narrow onClose={onClose}>
      {card}
    </Dialog>
  );
}

/**
 * An always-mounted overlay host inside its own error region: closing the error dialog (or its
 * way back) first runs `dismiss`, which lets go of what could not be drawn, then starts the host
 * afresh.
 */
export function OverlayRegion({ region, dismiss, children }: { region: [string, string]; dismiss?: () => void; children?: ReactNode }) {
  const [round, setRound] = useState(0);
  const restart = () => {
    dismiss?.();
    setRound((n) => n + 1);
  };
  return (
    <ErrorBoundary region={region} back={{ label: ["关闭", "Close"], run: restart }} resetKey={round} frame={(card) => overlayFrame(card, restart)}>
      {children}
    </ErrorBoundary>
  );
}
