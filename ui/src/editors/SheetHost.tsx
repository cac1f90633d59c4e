// Draws the side sheet the navigation names: the environment, connection or tunnel editor. Each
// opening of another item starts a fresh form.

import { navigation } from "../state/navigation";
import { ConnectionSheet } from "./ConnectionSheet";
import { EnvSheet } from "./EnvSheet";
import { CopyToTeamSheet } from "../sheets/CopyToTeamSheet";

export function SheetHost() {
  const { sheet } = navigation.use();
  if (!sheet) return null;
  const id = typeof sheet.id === "string" ? sheet.id : null;
  const envId = typeof sheet.envId === "string" ? sheet.envId : "";
  if (sheet.kind === "env") return <EnvSheet key={`env:${id ?? ""}`} id={id} />;
  if (sheet.kind === "connection" || sheet.kind === "tunnel") return <ConnectionSheet key={`${sheet.kind}:${envId}:${id ?? ""}`} kind={sheet.kind} envId={envId} id={id} />;
  if (sheet.kind === "copyToTeam" && id) return <CopyToTeamSheet key={`copy:${id}`} id={id} />;
  return null;
}
