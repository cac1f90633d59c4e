// The indexes view of a MongoDB collection: regular, full-text and vector indexes side by side,
// each with its pills, status, key chips and definition, and the dialogs that create, edit and
// drop them.

import { useState } from "react";
import { localized } from "../i18n/lang";
import { Alert, Button, Chip, contextMenu, copyWithToast, Pill, Segmented } from "../kit";
import { dropIndex, editSearchIndex, newFullTextIndex, newIndex, newTextIndex, newVectorIndex, type Target } from "../mongo/objectDialogs";
import { useTabValue } from "../tabs/tabValues";
import { indexChips, indexKind, indexNote, indexPills, statusTone, type IndexKind, type MongoIndex } from "./mongoIndexes";

interface Props {
  target: Target;
  coll: string;
  indexes: MongoIndex[];
  /** Why the search indexes could not be listed, when they could not. */
  searchError: string | null;
  /** Fields with vector dimensions, first one offered to a new vector index. */
  vectorFields: { path: string; vector?: number | null }[];
  isView: boolean;
  atlas: boolean;
  canWrite: boolean;
}

const readOnly = () => localized("只读权限", "Read-only access");

function IndexRow({ index, target, coll, canWrite }: { index: MongoIndex; target: Target; coll: string; canWrite: boolean }) {
  const [open, setOpen] = useState(false);
  const details = index.details && Object.keys(index.details).length ? JSON.stringify(index.details, null, 2) : null;
  const status = index.status?.toUpperCase();
  const notQueryable = index.queryable === false;
  const note = indexNote(index);
  return (
    <div className="struct-card mg-index" data-index={index.name}>
      <div className="struct-card-head">
        <strong>{index.name}</strong>
        {indexPills(index).map((p) => (
          <Pill key={p.text} tone={p.brand ? "brand" : undefined}>
            {p.text}
          </Pill>
        ))}
        {status ? (
          <span title={notQueryable ? localized("还不能查询", "Not queryable yet") : undefined}>
            <Pill tone={statusTone(status)}>{status === "READY" && notQueryable ? `${status} · ${localized("不可查询", "not queryable")}` : status}</Pill>
          </span>
        ) : null}
        <span className="sui-spacer" />
        {details ? (
          <Button size="sm" variant="ghost" onClick={() => setOpen(!open)}>
            {open ? localized("收起定义", "Hide definition") : localized("定义", "Definition")}
          </Button>
        ) : null}
        {canWrite && index.name !== "_id_" && index.atlas ? (
          <Button size="sm" variant="ghost" onClick={() => void editSearchIndex(target, coll, index.name, index.details, index.type === "vector")}>
            {localized("编辑", "Edit")}
          </Button>
        ) : null}
        {canWrite && index.name !== "_id_" ? (
          <Button size="sm" variant="ghost" onClick={() => void dropIndex(target, coll, index.name, Boolean(index.atlas))}>
            {localized("删除", "Drop")}
          </Button>
        ) : null}
      </div>
      <div className="mg-index-chips">
        {indexChips(index).map((c) => (
          <Chip key={c}>{c}</Chip>
        ))}
        {note ? <span className="struct-meta">{note}</span> : null}
      </div>
      {open && details ? (
        <div className="mg-index-def">
          <Button size="sm" variant="ghost" onClick={() => void copyWithToast(details)}>
            {localized("复制", "Copy")}
          </Button>
          <pre className="struct-code">{details}</pre>
        </div>
      ) : null}
    </div>
  );
}

export function MongoIndexes({ target, coll, indexes, searchError, vectorFields, isView, atlas, canWrite }: Props) {
  const [kind, setKind] = useTabValue<IndexKind>(target.tabId, "mongoIdxKind", "regular");
  const count = (k: IndexKind) => indexes.filter((i) => indexKind(i) === k).length;
  const countText = (k: IndexKind) => {
    const n = count(k);
    if (k === "regular" || !(atlas && searchError)) return String(n);
    return n ? `${n}+?` : "?";
  };
  const shown = indexes.filter((i) => indexKind(i) === kind);
  const hasText = indexes.some((i) => i.type === "text");
  const locked = { disabled: !canWrite, title: canWrite ? undefined : readOnly() };
  const vectorPreset = vectorFields.find((f) => f.vector);
  let create = null;
  if (!isView && kind === "regular")
    create = (
      <Button size="sm" variant="secondary" {...locked} onClick={() => void newIndex(target, coll)}>
        {localized("新建索引…", "New index…")}
      </Button>
    );
  else if (!isView && kind === "vector")
    create = (
      <Button size="sm" variant="secondary" {...locked} onClick={() => void newVectorIndex(target, coll, vectorPreset ? { path: vectorPreset.path, dims: vectorPreset.vector! } : undefined)}>
        {localized("新建向量索引…", "New vector index…")}
      </Button>
    );
  else if (!isView)
    create = (
      <Button
        size="sm"
        variant="secondary"
        {...locked}
        onClick={(e) =>
          contextMenu(e.currentTarget, [
            { label: localized("Atlas Search 索引（$search）…", "Atlas Search index ($search)…"), action: () => void newFullTextIndex(target, coll) },
            { label: localized("text 索引（$text）…", "Text index ($text)…"), disabled: hasText, title: hasText ? localized("一个集合只能有一个 text 索引", "Only one text index per collection") : undefined, action: () => void newTextIndex(target, coll) },
          ])
        }
      >
        {localized("新建全文索引…", "New full-text index…")}
      </Button>
    );
  const empty = {
    regular: () => (isView ? localized("视图没有自己的索引。", "A view has no indexes of its own.") : localized("这个集合没有索引。", "This collection has no indexes.")),
    search: () => localized("这个集合没有全文索引。Atlas Search 索引（$search）和 Mongo 自带的 text 索引（$text）都会列在这里。", "This collection has no full-text indexes. Atlas Search indexes ($search) and Mongo text indexes ($text) are listed here."),
    vector: () => localized("这个集合没有向量索引。Atlas Vector Search 索引（$vectorSearch）会列在这里。", "This collection has no vector indexes. Atlas Vector Search indexes ($vectorSearch) are listed here."),
  }[kind];
  const listingFailed = kind !== "regular" && !isView && searchError;
  return (
    <div className="struct mg-indexes">
      <div className="mg-indexes-bar">
        <Segmented
          value={kind}
          onChange={setKind}
          label={localized("索引", "Indexes")}
          options={[
            { value: "regular", label: `${localized("索引", "Indexes")} (${countText("regular")})` },
            { value: "search", label: `${localized("全文搜索", "Full-text search")} (${countText("search")})` },
            { value: "vector", label: `${localized("向量搜索", "Vector search")} (${countText("vector")})` },
          ]}
        />
        <span className="sui-spacer" />
        {create}
      </div>
      {listingFailed && atlas ? (
        <Alert tone="negative">
          <strong>{localized("读不到 Atlas Search / Vector Search 索引", "Couldn't list the Atlas Search / Vector Search indexes")}</strong>
          <div>{searchError}</div>
        </Alert>
      ) : null}
      {listingFailed && !atlas ? (
        <p className="struct-note dim">
          {localized("这个服务器不支持 Atlas Search / Vector Search 索引（需要 Atlas，或配了 mongot 的自建集群）。", "This server doesn't support Atlas Search / Vector Search indexes (they need Atlas, or a self-managed cluster with mongot).")} {searchError}
        </p>
      ) : null}
      {!shown.length && !(listingFailed && atlas) ? <div className="empty slim">{empty()}</div> : null}
      {shown.map((i) => (
        <IndexRow key={i.name} index={i} target={target} coll={coll} canWrite={canWrite} />
      ))}
    </div>
  );
}
