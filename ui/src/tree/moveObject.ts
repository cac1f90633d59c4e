// Moving a connection or tunnel to another environment: a dry run first, a question when
// several objects move together or protection is left, then the move.

import { rpcCall } from "../client";
import { localized } from "../i18n/lang";
import { confirmDialog, toast } from "../kit";
import { reloadTree } from "../state/appStore";
import { moveQuestion, type MoveReport } from "./treeRules";

export async function moveObject(objectId: string, env: { id: string; name: string }): Promise<void> {
  try {
    const report = await rpcCall<MoveReport>("obj.move", { id: objectId, envId: env.id, dryRun: true });
    if (!report?.moves?.length) return;
    const question = moveQuestion(report, env.name);
    if (question && !(await confirmDialog({ title: question.title, sub: question.body, danger: question.danger, okText: localized("移动", "Move") }))) return;
    await rpcCall("obj.move", { id: objectId, envId: env.id });
    toast("ok", () => localized("已移到 {env}", "Moved to {env}", { env: env.name }));
    await reloadTree().catch(() => undefined);
  } catch (error) {
    toast("error", error instanceof Error ? error.message : String(error));
  }
}

export async function reorderEnvs(ids: string[]): Promise<void> {
  try {
    await rpcCall("env.reorder", { ids });
    await reloadTree().catch(() => undefined);
  } catch (error) {
    toast("error", error instanceof Error ? error.message : String(error));
  }
}
