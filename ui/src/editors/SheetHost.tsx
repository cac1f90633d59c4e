// Draws the side sheet the navigation names: the environment, connection or tunnel editor, the
// copy to a team, the share sheet or the workspace sheet. Each opening of another item starts a
// fresh form.

import { useEffect } from "react";
import { close, navigation } from "../state/navigation";
import { ConnectionSheet } from "./ConnectionSheet";
import { EnvSheet } from "./EnvSheet";
import { CopyToTeamSheet } from "../sheets/CopyToTeamSheet";
import { ShareSheet } from "../sheets/ShareSheet";
import { WorkspaceSheet, type WorkspaceView } from "../teams/WorkspaceSheet";

/** Sheets this host draws; any other kind is closed at once so it never blocks the keyboard. */
const DRAWN = new Set(["env", "connection", "tunnel", "copyToTeam", "share", "workspace"]);

export function SheetHost() {
  const { sheet } = navigation.use();
  const undrawn = sheet !== null && !DRAWN.has(sheet.kind);
  useEffect(() => {
    if (undrawn) close();
  }, [undrawn]);
  if (!sheet) return null;
  const id = typeof sheet.id === "string" ? sheet.id : null;
  const envId = typeof sheet.envId === "string" ? sheet.envId : "";
  if (sheet.kind === "env") return <EnvSheet key={`env:${id ?? ""}`} id={id} />;
  if (sheet.kind === "connection" || sheet.kind === "tunnel") return <ConnectionSheet key={`${sheet.kind}:${envId}:${id ?? ""}`} kind={sheet.kind} envId={envId} id={id} />;
  if (sheet.kind === "copyToTeam" && id) return <CopyToTeamSheet key={`copy:${id}`} id={id} />;
  if (sheet.kind === "share" && id) return <ShareSheet key={`share:${id}`} id={id} />;
  if (sheet.kind === "workspace") return <WorkspaceSheet key={`workspace:${String(sheet.view)}`} view={sheet.view as WorkspaceView} teamId={sheet.teamId as string | undefined} name={sheet.name as string | undefined} />;
  return null;
}
