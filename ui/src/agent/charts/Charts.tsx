// The chart kinds of the agent's widgets, drawn as SVG or plain elements at a measured width.

import { useState, type ReactNode } from "react";
import { localized } from "../../i18n/lang";
import {
  axisTicks, categoryText, columnName, comboPanels, hbarRows, lineAxis, moreInTable, numericColumn, OTHER_COLOR, otherName, seriesFrom, TABLE_ROWS, textWidth, thinLabels, toNumber, valueText,
  type ChartData, type ChartDef, type Row, type SeriesSet,
} from "./chartMath";

interface Props {
  def: ChartDef;
  data: ChartData;
  width: number;
}

const totalText = () => localized("合计", "Total");

function Legend({ set, line }: { set: SeriesSet; line?: boolean }) {
  if (set.series.length < 2) return null;
  return (
    <div className="viz-legend">
      {set.series.map((s) => (
        <span key={s.name} className="viz-key">
          <i className={line ? "viz-key-line" : "viz-key-sq"} style={{ background: s.color }} />
          {s.name}
        </span>
      ))}
    </div>
  );
}

interface Tip {
  x: number;
  y: number;
  title: string;
  rows: { color: string; value: string; name: string }[];
}

function Tooltip({ tip, width }: { tip: Tip | null; width: number }) {
  if (!tip) return null;
  const left = tip.x + 14 + 200 > width ? tip.x - 14 - 200 : tip.x + 14;
  return (
    <div className="viz-tip" style={{ left: Math.max(0, left), top: Math.max(0, tip.y - 10) }}>
      <div className="viz-tip-title">{tip.title}</div>
      {tip.rows.map((r, i) => (
        <div key={i} className="viz-tip-row">
          <i style={{ background: r.color }} />
          <b>{r.value}</b> {r.name}
        </div>
      ))}
    </div>
  );
}

function Svg({ title, width, height, children, onMove, onLeave }: { title: string; width: number; height: number; children: ReactNode; onMove?: (x: number, y: number) => void; onLeave?: () => void }) {
  return (
    <svg
      role="img"
      aria-label={title}
      width={width}
      height={height}
      className="viz-svg"
      onMouseMove={onMove ? (e) => {
        const box = (e.currentTarget as SVGSVGElement).getBoundingClientRect();
        onMove(e.clientX - box.left, e.clientY - box.top);
      } : undefined}
      onMouseLeave={onLeave}
    >
      {children}
    </svg>
  );
}

/** Line and area charts. */
export function LineChart({ def, data, width }: Props) {
  const area = def.type === "area";
  const set = seriesFrom(def, data);
  const [hover, setHover] = useState<number | null>(null);
  const stacked = area && !!def.stacked && set.series.length > 1;
  const n = set.categories.length;
  const levels = set.series.map((s) => s.values.slice());
  if (stacked) for (let k = 1; k < levels.length; k++) levels[k] = levels[k].map((v, i) => (v === null ? null : v + (levels[k - 1][i] ?? 0)));
  const all = levels.flat().filter((v): v is number => v !== null);
  const ticks = lineAxis(all, area);
  const H = 210, top = 10, bottom = 22;
  const tickText = ticks.map((t) => valueText(t, set.format, true));
  const left = Math.max(...tickText.map(textWidth)) + 10;
  const ends = set.series.map((s, k) => {
    const last = [...levels[k]].reverse().find((v) => v !== null) ?? null;
    return set.series.length > 1 ? s.name : valueText(last, set.format, true);
  });
  const right = Math.min(120, Math.max(0, ...ends.map(textWidth)) + 16);
  const plotW = Math.max(1, width - left - right);
  const lo = ticks[0], hi = ticks[ticks.length - 1];
  const yOf = (v: number) => top + (H - top - bottom) * (1 - (v - lo) / (hi - lo || 1));
  const xOf = (i: number) => left + (n <= 1 ? plotW / 2 : (plotW * i) / (n - 1));
  const paths = levels.map((vals) => {
    let d = "";
    let pen = false;
    vals.forEach((v, i) => {
      if (v === null) {
        pen = false;
        return;
      }
      d += `${pen ? "L" : "M"}${xOf(i).toFixed(1)},${yOf(v).toFixed(1)}`;
      pen = true;
    });
    return d;
  });
  const base = yOf(Math.max(lo, Math.min(0, hi)));
  const fills = levels.map((vals, k) => {
    const s = set.series[k];
    if (def.dashed?.includes(s.column)) return null;
    if (!area && set.series.length > 1) return null;
    const pts = vals.map((v, i) => (v === null ? null : [xOf(i), yOf(v)] as const)).filter(Boolean) as (readonly [number, number])[];
    if (pts.length < 2) return null;
    const under = stacked && k > 0 ? levels[k - 1].map((v, i) => [xOf(i), yOf(v ?? 0)] as const).reverse() : [[pts[pts.length - 1][0], base], [pts[0][0], base]];
    return `M${pts.map((p) => `${p[0].toFixed(1)},${p[1].toFixed(1)}`).join("L")}L${under.map((p) => `${p[0].toFixed(1)},${p[1].toFixed(1)}`).join("L")}Z`;
  });
  const labels = thinLabels(n, plotW);
  const endY = levels.map((vals) => {
    const last = [...vals].reverse().find((v) => v !== null);
    return last === undefined || last === null ? null : yOf(last);
  });
  const ys = endY.filter((v): v is number => v !== null).sort((a, b) => a - b);
  const crowded = set.series.length > 1 && ys.some((y, i) => i > 0 && y - ys[i - 1] < 13);
  const tip: Tip | null = hover === null ? null : {
    x: xOf(hover),
    y: top,
    title: categoryText(set.categories[hover]),
    rows: set.series.map((s) => ({ color: s.color, value: valueText(s.values[hover], set.format), name: s.name })),
  };
  return (
    <div className="viz-chart">
      <Legend set={set} line />
      <Svg
        title={def.title ?? ""}
        width={width}
        height={H}
        onMove={(x) => {
          if (!n) return;
          const i = n <= 1 ? 0 : Math.round(((x - left) / plotW) * (n - 1));
          setHover(Math.max(0, Math.min(n - 1, i)));
        }}
        onLeave={() => setHover(null)}
      >
        {ticks.map((t, i) => (
          <g key={i}>
            <line x1={left} x2={left + plotW} y1={yOf(t)} y2={yOf(t)} stroke="var(--viz-grid)" />
            <text x={left - 6} y={yOf(t) + 4} textAnchor="end" className="viz-tick">{tickText[i]}</text>
          </g>
        ))}
        {labels.map((i) => (
          <text key={i} x={xOf(i)} y={H - 6} textAnchor="middle" className="viz-tick">{categoryText(set.categories[i])}</text>
        ))}
        {fills.map((d, k) => (d ? <path key={`f${k}`} d={d} fill={set.series[k].color} opacity={0.14} /> : null))}
        {paths.map((d, k) => (
          <path key={k} d={d} fill="none" stroke={set.series[k].color} strokeWidth={2} strokeDasharray={def.dashed?.includes(set.series[k].column) ? "5 4" : undefined} />
        ))}
        {hover !== null ? <line x1={xOf(hover)} x2={xOf(hover)} y1={top} y2={H - bottom} stroke="var(--viz-crosshair)" /> : null}
        {set.series.map((s, k) => {
          const i = hover ?? [...levels[k].keys()].reverse().find((j) => levels[k][j] !== null);
          const v = i === undefined ? null : levels[k][i];
          return v === null || i === undefined ? null : <circle key={`d${k}`} cx={xOf(i)} cy={yOf(v)} r={3.5} fill={s.color} />;
        })}
        {hover === null && !crowded
          ? ends.map((t, k) => (endY[k] === null ? null : <text key={`e${k}`} x={left + plotW + 6} y={endY[k]! + 4} className="viz-end" fill={set.series[k].color}>{t}</text>))
          : null}
      </Svg>
      <Tooltip tip={tip} width={width} />
    </div>
  );
}

/** Vertical bars, grouped or stacked. */
export function BarChart({ def, data, width }: Props) {
  const set = seriesFrom(def, data);
  const [hover, setHover] = useState<number | null>(null);
  const n = set.categories.length;
  const stacked = !!def.stacked && set.series.length > 1;
  const values = stacked
    ? set.categories.map((_, i) => set.series.reduce((a, s) => a + Math.max(0, s.values[i] ?? 0), 0))
    : set.series.flatMap((s) => s.values.filter((v): v is number => v !== null));
  const ticks = axisTicks(Math.min(0, ...values), Math.max(0, ...values));
  const H = 210, top = 16, bottom = 22;
  const tickText = ticks.map((t) => valueText(t, set.format, true));
  const left = Math.max(...tickText.map(textWidth)) + 10;
  const plotW = Math.max(1, width - left - 8);
  const lo = ticks[0], hi = ticks[ticks.length - 1];
  const yOf = (v: number) => top + (H - top - bottom) * (1 - (v - lo) / (hi - lo || 1));
  const band = plotW / Math.max(1, n);
  const k = stacked ? 1 : Math.max(1, set.series.length);
  const barW = Math.max(2, Math.min(24, (band * 0.72 - (k - 1) * 2) / k));
  const labels = thinLabels(n, plotW);
  const step = labels.length > 1 ? labels[1] - labels[0] : 1;
  const cut = Math.max(4, Math.floor((band * step) / 6.5));
  const highlight = def.highlight === undefined || def.highlight === null ? null : String(def.highlight);
  const single = set.series.length === 1;
  const largest = single ? set.series[0].values.reduce<number>((best, v, i, arr) => ((v ?? -Infinity) > (arr[best] ?? -Infinity) ? i : best), 0) : -1;
  const bars: ReactNode[] = [];
  set.categories.forEach((cat, i) => {
    const x0 = left + band * i + (band - (k * barW + (k - 1) * 2)) / 2;
    let stack = 0;
    set.series.forEach((s, si) => {
      const v = s.values[i];
      if (v === null) return;
      const from = stacked ? stack : 0;
      const to = stacked ? stack + Math.max(0, v) : v;
      if (stacked) stack = to;
      const y1 = yOf(Math.max(from, to));
      const h = Math.abs(yOf(from) - yOf(to));
      const x = stacked ? x0 : x0 + si * (barW + 2);
      const fill = single && highlight !== null ? (String(cat) === highlight ? "var(--viz-1)" : OTHER_COLOR) : s.color;
      const r = Math.min(4, barW / 2, h);
      bars.push(<rect key={`${i}-${si}`} x={x} y={y1} width={barW} height={Math.max(0, h)} rx={r} fill={fill} opacity={hover !== null && hover !== i ? 0.4 : 1} />);
      if (single && band > 26 && (i === largest || (highlight !== null && String(cat) === highlight))) {
        bars.push(<text key={`l${i}`} x={x + barW / 2} y={y1 - 4} textAnchor="middle" className="viz-end">{valueText(v, set.format, true)}</text>);
      }
    });
  });
  const tip: Tip | null = hover === null ? null : {
    x: left + band * (hover + 0.5),
    y: top,
    title: categoryText(set.categories[hover]),
    rows: [
      ...set.series.map((s) => ({ color: s.color, value: valueText(s.values[hover], set.format), name: s.name })),
      ...(stacked ? [{ color: "transparent", value: valueText(values[hover], set.format), name: totalText() }] : []),
    ],
  };
  return (
    <div className="viz-chart">
      <Legend set={set} />
      <Svg title={def.title ?? ""} width={width} height={H} onMove={(x) => setHover(n ? Math.max(0, Math.min(n - 1, Math.floor((x - left) / band))) : null)} onLeave={() => setHover(null)}>
        {ticks.map((t, i) => (
          <g key={i}>
            <line x1={left} x2={left + plotW} y1={yOf(t)} y2={yOf(t)} stroke="var(--viz-grid)" />
            <text x={left - 6} y={yOf(t) + 4} textAnchor="end" className="viz-tick">{tickText[i]}</text>
          </g>
        ))}
        {bars}
        {labels.map((i) => {
          const t = categoryText(set.categories[i]);
          return <text key={`c${i}`} x={left + band * (i + 0.5)} y={H - 6} textAnchor="middle" className="viz-tick">{t.length > cut ? `${t.slice(0, cut)}…` : t}</text>;
        })}
      </Svg>
      <Tooltip tip={tip} width={width} />
    </div>
  );
}

/** Horizontal bars: the first 30 categories, with their share when that means something. */
export function HBarChart({ def, data }: Props) {
  const set = seriesFrom(def, data);
  const { rows, more } = hbarRows(set);
  const nums = set.categories.map((_, i) => set.series[0]?.values[i] ?? null).filter((v): v is number => v !== null);
  const largest = Math.max(0, ...nums);
  const sum = nums.reduce((a, b) => a + b, 0);
  const fmtName = set.format ?? "";
  const withShare = set.categories.length > 1 && sum > 0 && nums.every((v) => v >= 0) && !fmtName.startsWith("percent");
  const highlight = def.highlight === undefined || def.highlight === null ? null : String(def.highlight);
  return (
    <div className="viz-hbar" role="img" aria-label={def.title ?? ""}>
      {rows.map((r, i) => (
        <div key={i} className="viz-hbar-row">
          <span className="viz-hbar-name" title={categoryText(r.category)}>{categoryText(r.category)}</span>
          <span className="viz-hbar-track">
            <i style={{ width: `${largest > 0 ? (Math.max(0, r.value ?? 0) / largest) * 100 : 0}%`, background: highlight !== null && String(r.category) !== highlight ? OTHER_COLOR : "var(--viz-1)" }} />
          </span>
          <span className="viz-hbar-value">{valueText(r.value, set.format, true)}</span>
          {withShare ? <span className="viz-hbar-share">{`${Math.round(((r.value ?? 0) / sum) * 1000) / 10}%`}</span> : null}
        </div>
      ))}
      {more > 0 ? <div className="viz-more">{moreInTable(more)}</div> : null}
    </div>
  );
}

function shareItems(set: SeriesSet): { name: string; value: number; color: string }[] {
  const s = set.series[0];
  if (!s) return [];
  const items = set.categories.map((c, i) => ({ name: categoryText(c), value: s.values[i] ?? 0 })).filter((it) => it.value > 0).sort((a, b) => b.value - a.value);
  const kept = items.length > 4 ? [...items.slice(0, 3), { name: otherName(), value: items.slice(3).reduce((a, b) => a + b.value, 0) }] : items;
  return kept.map((it, i) => ({ ...it, color: items.length > 4 && i === 3 ? OTHER_COLOR : `var(--viz-${i + 1})` }));
}

/** One bar split by share. */
export function ShareChart({ def, data, width }: Props) {
  const set = seriesFrom(def, data);
  const items = shareItems(set);
  const sum = items.reduce((a, b) => a + b.value, 0);
  const [hover, setHover] = useState<number | null>(null);
  return (
    <div className="viz-share" role="img" aria-label={def.title ?? ""}>
      <div className="viz-share-bar">
        {items.map((it, i) => {
          const pct = `${((it.value / sum) * 100).toFixed(1)}%`;
          const w = (it.value / sum) * width;
          const ink = it.color === OTHER_COLOR ? "var(--viz-other-ink)" : `var(--viz-${i + 1}-ink)`;
          return (
            <span key={i} style={{ width: `${(it.value / sum) * 100}%`, background: it.color, color: ink }} onMouseEnter={() => setHover(i)} onMouseLeave={() => setHover(null)} title={`${it.name} · ${pct} · ${valueText(it.value, set.format)}`}>
              {w > textWidth(pct) + 18 ? pct : ""}
            </span>
          );
        })}
      </div>
      <div className="viz-legend">
        {items.map((it, i) => (
          <span key={i} className={hover === i ? "viz-key on" : "viz-key"}>
            <i className="viz-key-sq" style={{ background: it.color }} />
            {it.name} {valueText(it.value, set.format, true)}
          </span>
        ))}
      </div>
    </div>
  );
}

/** A ring of shares with the total in the middle. */
export function DonutChart({ def, data }: Props) {
  const set = seriesFrom(def, data);
  const items = shareItems(set);
  const sum = items.reduce((a, b) => a + b.value, 0);
  const [hover, setHover] = useState<number | null>(null);
  const R = 58, C = 74;
  const gap = items.length > 1 ? 2 : 0;
  let angle = -Math.PI / 2;
  const arcs = items.map((it, i) => {
    const sweep = (it.value / sum) * Math.PI * 2;
    const a0 = angle + (gap / R) / 2;
    const a1 = angle + sweep - (gap / R) / 2;
    angle += sweep;
    const large = a1 - a0 > Math.PI ? 1 : 0;
    const p = (a: number) => `${(C + R * Math.cos(a)).toFixed(2)},${(C + R * Math.sin(a)).toFixed(2)}`;
    const d = items.length === 1 ? `M${C},${C - R}A${R},${R} 0 1 1 ${C - 0.01},${C - R}` : `M${p(a0)}A${R},${R} 0 ${large} 1 ${p(a1)}`;
    return <path key={i} d={d} fill="none" stroke={it.color} strokeWidth={hover === i ? 18 : 14} onMouseEnter={() => setHover(i)} onMouseLeave={() => setHover(null)} />;
  });
  const shown = hover === null ? { value: sum, name: totalText() } : items[hover];
  return (
    <div className="viz-donut">
      <Svg title={def.title ?? ""} width={148} height={148}>
        <circle cx={C} cy={C} r={R} fill="none" stroke="var(--viz-grid)" strokeWidth={14} />
        {arcs}
        <text x={C} y={C} textAnchor="middle" className="viz-donut-value">{valueText(shown.value, set.format, true)}</text>
        <text x={C} y={C + 16} textAnchor="middle" className="viz-tick">{shown.name}</text>
      </Svg>
      <ul className="viz-donut-list">
        {items.map((it, i) => (
          <li key={i}>
            <i className="viz-key-sq" style={{ background: it.color }} />
            <span className="viz-donut-name">{it.name}</span>
            <span>{valueText(it.value, set.format, true)}</span>
            <span className="viz-dim">{`${((it.value / sum) * 100).toFixed(1)}%`}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Sparkline({ values }: { values: (number | null)[] }) {
  const last = values.slice(-14);
  const nums = last.filter((v): v is number => v !== null);
  if (nums.length < 2) return null;
  const lo = Math.min(...nums), hi = Math.max(...nums);
  const W = 120, H = 30;
  const pts = last.map((v, i) => (v === null ? null : `${((W * i) / (last.length - 1)).toFixed(1)},${(H - 2 - ((v - lo) / (hi - lo || 1)) * (H - 4)).toFixed(1)}`)).filter(Boolean);
  return (
    <svg width={W} height={H} className="viz-spark" aria-hidden>
      <path d={`M${pts.join("L")}L${W},${H}L0,${H}Z`} fill="var(--viz-1)" opacity={0.12} />
      <path d={`M${pts.join("L")}`} fill="none" stroke="var(--viz-1)" strokeWidth={1.5} />
    </svg>
  );
}

/** Up to six key figures with their change against the row before. */
export function KpiChart({ def, data }: Props) {
  const ys = (def.y ?? []).slice(0, 6);
  const rows = data.rows;
  const lastRow = rows[rows.length - 1];
  const prevRow = rows.length > 1 ? rows[rows.length - 2] : undefined;
  const xi = def.x ? data.columns.indexOf(def.x) : -1;
  const prevName = prevRow && xi >= 0 ? categoryText(prevRow[xi]) : localized("上一期", "previous");
  return (
    <div className="viz-kpis" role="img" aria-label={def.title ?? ""}>
      {ys.map((col) => {
        const ci = data.columns.indexOf(col);
        const format = def.format?.[col];
        const value = lastRow && ci >= 0 ? toNumber(lastRow[ci]) : null;
        const prev = prevRow && ci >= 0 ? toNumber(prevRow[ci]) : null;
        let change: ReactNode = null;
        if (value !== null && prev !== null) {
          const delta = value - prev;
          const arrow = delta > 0 ? "↑" : delta < 0 ? "↓" : "→";
          const size = prev === 0 ? valueText(Math.abs(delta), format, true) : `${(Math.abs(delta / prev) * 100).toFixed(1)}%`;
          const good = delta === 0 ? null : (delta > 0) === (def.upIsGood?.[col] ?? true);
          change = (
            <span className={good === null ? "viz-delta" : good ? "viz-delta good" : "viz-delta bad"}>
              {`${arrow} ${size} `}
              {localized("较 {p}", "vs {p}", { p: prevName })}
            </span>
          );
        }
        return (
          <div key={col} className="viz-kpi">
            <span className="viz-kpi-name">{columnName(def, col)}</span>
            <span className="viz-kpi-value">{valueText(value, format, true)}</span>
            {change}
            {rows.length > 2 ? <Sparkline values={rows.map((r) => toNumber(ci >= 0 ? r[ci] : null))} /> : null}
          </div>
        );
      })}
    </div>
  );
}

/** Meters (rings) and progress rows against a full scale. */
export function MeterChart({ def, data }: Props) {
  const ys = def.y ?? [];
  const col = (c: string | undefined) => (c === undefined ? -1 : data.columns.indexOf(c));
  const full = (row: Row | undefined) => {
    const mc = col(def.maxColumn);
    const fromColumn = row && mc >= 0 ? toNumber(row[mc]) : null;
    return fromColumn ?? def.max ?? 1;
  };
  const items = def.x && ys.length === 1
    ? data.rows.slice(0, 12).map((r) => ({ label: categoryText(r[col(def.x)]), value: toNumber(r[col(ys[0])]), full: full(r), column: ys[0] }))
    : ys.slice(0, 6).map((c) => ({ label: columnName(def, c), value: data.rows[0] ? toNumber(data.rows[0][col(c)]) : null, full: full(data.rows[0]), column: c }));
  const ring = def.style === "ring";
  return (
    <div className={ring ? "viz-rings" : "viz-progress"}>
      {items.map((it, i) => {
        const share = (it.value ?? 0) / (it.full || 1);
        const format = def.format?.[it.column];
        const title = `${it.label} · ${valueText(it.value, format)} / ${valueText(it.full, format)}`;
        const pct = Math.round(share * 100);
        if (ring) {
          const f = Math.min(1, Math.max(0.001, share));
          const r = 38, c = 2 * Math.PI * r;
          return (
            <div key={i} className="viz-ring" title={title} role="meter" aria-valuenow={it.value ?? 0} aria-valuemin={0} aria-valuemax={it.full} aria-label={it.label}>
              <svg width={96} height={96} aria-hidden>
                <circle cx={48} cy={48} r={r} fill="none" stroke="var(--viz-track)" strokeWidth={8} />
                <circle cx={48} cy={48} r={r} fill="none" stroke="var(--viz-1)" strokeWidth={8} strokeDasharray={`${c * f} ${c}`} transform="rotate(-90 48 48)" strokeLinecap="round" />
                <text x={48} y={53} textAnchor="middle" className="viz-ring-pct">{`${pct}%`}</text>
              </svg>
              <span className="viz-ring-label">{it.label}</span>
            </div>
          );
        }
        const e = def.expected;
        const diff = e === undefined ? 0 : Math.round(share * 100 - e * 100);
        return (
          <div key={i} className="viz-progress-row" role="meter" aria-valuenow={it.value ?? 0} aria-valuemin={0} aria-valuemax={it.full} aria-label={it.label}>
            <div className="viz-progress-head">
              <b>{`${pct}%`}</b> <span>{it.label}</span>
              <span className="viz-dim">{`${valueText(it.value, format)} / ${valueText(it.full, format)}`}</span>
            </div>
            <div className="viz-hbar-track">
              <i style={{ width: `${Math.min(1, Math.max(0, share)) * 100}%`, background: "var(--viz-1)" }} />
              {e !== undefined ? <b className="viz-expected" style={{ left: `${Math.min(1, Math.max(0, e)) * 100}%` }} title={localized("按时间应到 {p}%", "Expected by now: {p}%", { p: Math.round(e * 100) })} /> : null}
            </div>
            {e !== undefined ? (
              <div className="viz-dim">
                {localized("按时间应到 {e}%，", "Expected by now {e}% · ", { e: Math.round(e * 100) })}
                {Math.abs(diff) <= 5 ? localized("进度正常", "on pace") : diff > 0 ? localized("领先 {p} 个百分点", "{p} pts ahead", { p: diff }) : localized("落后 {p} 个百分点", "{p} pts behind", { p: -diff })}
              </div>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

/** Stages with the rate from each to the next. */
export function FunnelChart({ def, data }: Props) {
  const set = seriesFrom(def, data);
  const s = set.series[0];
  const stages = set.categories.slice(0, 6).map((c, i) => ({ name: categoryText(c), value: s?.values[i] ?? 0 }));
  const first = stages[0]?.value ?? 0;
  return (
    <div className="viz-funnel" role="img" aria-label={def.title ?? ""}>
      {stages.map((st, i) => {
        const prev = i > 0 ? stages[i - 1].value : 0;
        const rate = i === 0 ? null : prev === 0 ? "—" : `${((st.value / prev) * 100).toFixed(1)}%`;
        return (
          <div key={i}>
            {rate !== null ? (
              <div className="viz-funnel-rate">
                {`↓ ${rate}`}
                {i >= 2 && first ? ` · ${localized("总体 {p}", "{p} overall", { p: `${((st.value / first) * 100).toFixed(1)}%` })}` : ""}
              </div>
            ) : null}
            <div className="viz-funnel-stage">
              <i style={{ width: `${first ? Math.max(1, (st.value / first) * 100) : 1}%`, opacity: 1 - 0.1 * i }} />
              <span>{st.name}</span>
              <b>{valueText(st.value, set.format, true)}</b>
            </div>
          </div>
        );
      })}
    </div>
  );
}

/** Steps of change between totals. */
export function WaterfallChart({ def, data, width }: Props) {
  const set = seriesFrom(def, data);
  const s = set.series[0];
  const totals = new Set((def.totals ?? []).map(String));
  let running = 0;
  const items = set.categories.map((c, i) => {
    const v = s?.values[i] ?? 0;
    if (totals.has(String(c))) {
      running = v;
      return { name: categoryText(c), from: 0, to: v, kind: "total" as const, value: v };
    }
    const from = running;
    running += v;
    return { name: categoryText(c), from, to: running, kind: v >= 0 ? ("up" as const) : ("down" as const), value: v };
  });
  const lastIsTotal = items.length > 0 && items[items.length - 1].kind === "total";
  if (!totals.size || !lastIsTotal) items.push({ name: totalText(), from: 0, to: running, kind: "total", value: running });
  const H = 220, top = 18, bottom = 22;
  const all = items.flatMap((it) => [it.from, it.to]);
  const ticks = axisTicks(Math.min(0, ...all), Math.max(0, ...all));
  const tickText = ticks.map((t) => valueText(t, set.format, true));
  const left = Math.max(...tickText.map(textWidth)) + 10;
  const plotW = Math.max(1, width - left - 8);
  const lo = ticks[0], hi = ticks[ticks.length - 1];
  const yOf = (v: number) => top + (H - top - bottom) * (1 - (v - lo) / (hi - lo || 1));
  const band = plotW / Math.max(1, items.length);
  const barW = Math.max(4, Math.min(28, band * 0.62));
  const colorOf = (k: string) => (k === "total" ? "var(--viz-total)" : k === "up" ? "var(--viz-1)" : "var(--viz-2)");
  const labels = thinLabels(items.length, plotW);
  return (
    <div className="viz-chart">
      <div className="viz-legend">
        <span className="viz-key"><i className="viz-key-sq" style={{ background: colorOf("up") }} />{localized("增加", "Increase")}</span>
        <span className="viz-key"><i className="viz-key-sq" style={{ background: colorOf("down") }} />{localized("减少", "Decrease")}</span>
        <span className="viz-key"><i className="viz-key-sq" style={{ background: colorOf("total") }} />{totalText()}</span>
      </div>
      <Svg title={def.title ?? ""} width={width} height={H}>
        {ticks.map((t, i) => (
          <g key={i}>
            <line x1={left} x2={left + plotW} y1={yOf(t)} y2={yOf(t)} stroke="var(--viz-grid)" />
            <text x={left - 6} y={yOf(t) + 4} textAnchor="end" className="viz-tick">{tickText[i]}</text>
          </g>
        ))}
        {items.map((it, i) => {
          const x = left + band * i + (band - barW) / 2;
          const y = yOf(Math.max(it.from, it.to));
          const h = Math.abs(yOf(it.from) - yOf(it.to));
          const label = it.kind === "total" ? valueText(it.value, set.format, true) : `${it.value >= 0 ? "+" : "\u2212"}${valueText(Math.abs(it.value), set.format, true)}`;
          const next = items[i + 1];
          return (
            <g key={i}>
              <rect x={x} y={y} width={barW} height={Math.max(1, h)} rx={2} fill={colorOf(it.kind)}>
                <title>{`${it.name} · ${it.kind === "total" ? totalText() : localized("变化", "Change")} ${valueText(it.value, set.format)}`}</title>
              </rect>
              <text x={x + barW / 2} y={y - 4} textAnchor="middle" className="viz-end">{label}</text>
              {next ? <line x1={x + barW} x2={x + band} y1={yOf(it.to)} y2={yOf(it.to)} stroke="var(--viz-axis)" strokeDasharray="2 2" /> : null}
            </g>
          );
        })}
        {labels.map((i) => <text key={`c${i}`} x={left + band * (i + 0.5)} y={H - 6} textAnchor="middle" className="viz-tick">{items[i].name}</text>)}
      </Svg>
    </div>
  );
}

/** Points of x against up to three y columns, with an optional trend line. */
export function ScatterChart({ def, data, width }: Props) {
  const col = (c: string | undefined) => (c === undefined ? -1 : data.columns.indexOf(c));
  const xi = col(def.x);
  const li = col(def.label);
  const ys = (def.y ?? []).slice(0, 3);
  const highlight = def.highlight === undefined || def.highlight === null ? null : String(def.highlight);
  const [hover, setHover] = useState<{ s: number; i: number } | null>(null);
  const series = ys.map((y, k) => ({
    name: columnName(def, y),
    color: `var(--viz-${k + 1})`,
    points: data.rows.map((r) => ({ x: toNumber(r[xi]), y: toNumber(r[col(y)]), label: li >= 0 ? String(r[li] ?? "") : null })).filter((p): p is { x: number; y: number; label: string | null } => p.x !== null && p.y !== null),
  }));
  const xs = series.flatMap((s) => s.points.map((p) => p.x));
  const vs = series.flatMap((s) => s.points.map((p) => p.y));
  const xt = axisTicks(Math.min(0, ...xs), Math.max(1, ...xs));
  const yt = axisTicks(Math.min(0, ...vs), Math.max(1, ...vs));
  const H = 240, top = 10, bottom = 34;
  const ytText = yt.map((t) => valueText(t, def.format?.[ys[0]], true));
  const left = Math.max(...ytText.map(textWidth)) + 10;
  const plotW = Math.max(1, width - left - 12);
  const xOf = (v: number) => left + (plotW * (v - xt[0])) / (xt[xt.length - 1] - xt[0] || 1);
  const yOf = (v: number) => top + (H - top - bottom) * (1 - (v - yt[0]) / (yt[yt.length - 1] - yt[0] || 1));
  let trend: ReactNode = null;
  const p0 = series[0]?.points ?? [];
  if (def.trend && p0.length >= 3) {
    const mx = p0.reduce((a, p) => a + p.x, 0) / p0.length;
    const my = p0.reduce((a, p) => a + p.y, 0) / p0.length;
    const sxx = p0.reduce((a, p) => a + (p.x - mx) ** 2, 0);
    const slope = sxx ? p0.reduce((a, p) => a + (p.x - mx) * (p.y - my), 0) / sxx : 0;
    const x0 = Math.min(...p0.map((p) => p.x)), x1 = Math.max(...p0.map((p) => p.x));
    trend = <line x1={xOf(x0)} x2={xOf(x1)} y1={yOf(my + slope * (x0 - mx))} y2={yOf(my + slope * (x1 - mx))} stroke="var(--viz-1)" strokeDasharray="4 3" />;
  }
  const onMove = (x: number, y: number) => {
    let best: { s: number; i: number; d: number } | null = null;
    series.forEach((s, k) => s.points.forEach((p, i) => {
      const d = Math.hypot(xOf(p.x) - x, yOf(p.y) - y);
      if (d <= 24 && (!best || d < best.d)) best = { s: k, i, d };
    }));
    setHover(best ? { s: (best as { s: number }).s, i: (best as { i: number }).i } : null);
  };
  const hp = hover ? series[hover.s].points[hover.i] : null;
  const tip: Tip | null = hp ? {
    x: xOf(hp.x),
    y: yOf(hp.y),
    title: hp.label ?? `${def.x ?? ""} ${valueText(hp.x)}`,
    rows: [{ color: "transparent", value: valueText(hp.x, def.format?.[def.x ?? ""]), name: def.x ?? "" }, { color: series[hover!.s].color, value: valueText(hp.y, def.format?.[ys[hover!.s]]), name: series[hover!.s].name }],
  } : null;
  return (
    <div className="viz-chart">
      <Legend set={{ categories: [], series: series.map((s) => ({ name: s.name, color: s.color, values: [], column: "" })) }} />
      <Svg title={def.title ?? ""} width={width} height={H} onMove={onMove} onLeave={() => setHover(null)}>
        {yt.map((t, i) => (
          <g key={i}>
            <line x1={left} x2={left + plotW} y1={yOf(t)} y2={yOf(t)} stroke="var(--viz-grid)" />
            <text x={left - 6} y={yOf(t) + 4} textAnchor="end" className="viz-tick">{ytText[i]}</text>
          </g>
        ))}
        {xt.map((t, i) => <text key={`x${i}`} x={xOf(t)} y={H - 20} textAnchor="middle" className="viz-tick">{valueText(t, def.format?.[def.x ?? ""], true)}</text>)}
        <text x={left + plotW} y={H - 4} textAnchor="end" className="viz-tick">{`${def.x ?? ""} →`}</text>
        {trend}
        {series.map((s, k) => s.points.map((p, i) => {
          const mark = highlight === null || p.label === highlight;
          const big = hover?.s === k && hover.i === i;
          return (
            <g key={`${k}-${i}`}>
              <circle cx={xOf(p.x)} cy={yOf(p.y)} r={big ? 6 : 4} fill={mark ? s.color : OTHER_COLOR} opacity={highlight === null ? 0.85 : mark ? 0.9 : 0.7} />
              {highlight !== null && mark && k === 0 ? <text x={xOf(p.x) + 7} y={yOf(p.y) - 6} className="viz-end">{p.label}</text> : null}
            </g>
          );
        }))}
      </Svg>
      <Tooltip tip={tip} width={width} />
    </div>
  );
}

/** The table drawing: numeric columns right-aligned, optional bars and totals row. */
export function DataTable({ columns, rows, formats, labels, limit = TABLE_ROWS, footer, bars }: { columns: string[]; rows: Row[]; formats?: Record<string, string>; labels?: Record<string, string>; limit?: number; footer?: boolean; bars?: string[] }) {
  const all = rows;
  const shown = all.slice(0, limit);
  const numeric = columns.map((_, i) => numericColumn(all, i));
  const maxOf = columns.map((_, i) => Math.max(0, ...all.map((r) => toNumber(r[i]) ?? 0)));
  const cell = (v: unknown, i: number) => {
    if (v === null || v === undefined) return <span className="viz-null">NULL</span>;
    if (numeric[i]) return valueText(v, formats?.[columns[i]]);
    if (typeof v === "object") return JSON.stringify(v);
    return String(v);
  };
  return (
    <div className="viz-table-wrap">
      <table className="viz-table">
        <thead>
          <tr>{columns.map((c, i) => <th key={i} className={numeric[i] ? "num" : undefined}>{labels?.[c] ?? c}</th>)}</tr>
        </thead>
        <tbody>
          {shown.map((r, ri) => (
            <tr key={ri}>
              {columns.map((c, ci) => {
                const v = r[ci];
                const long = typeof v === "string" && v.length > 40 ? v : undefined;
                const bar = bars?.includes(c) && numeric[ci] && maxOf[ci] > 0 ? ((toNumber(v) ?? 0) / maxOf[ci]) : null;
                return (
                  <td key={ci} className={numeric[ci] ? "num" : undefined} title={long}>
                    {bar !== null ? <i className="viz-cell-bar" style={{ width: `calc(${Math.max(0, bar) * 100}% - 12px)` }} /> : null}
                    {cell(v, ci)}
                  </td>
                );
              })}
            </tr>
          ))}
          {footer && all.length > 1 ? (
            <tr className="viz-total-row">
              {columns.map((c, ci) => {
                const f = formats?.[c] ?? "";
                if (ci === 0) return <td key={ci}>{totalText()}</td>;
                if (!numeric[ci] || f.startsWith("ratio") || f.startsWith("percent")) return <td key={ci} />;
                return <td key={ci} className="num">{valueText(all.reduce<number>((a, r) => a + (toNumber(r[ci]) ?? 0), 0), f)}</td>;
              })}
            </tr>
          ) : null}
        </tbody>
      </table>
      {all.length > shown.length ? <div className="viz-more">{localized("显示前 {a} 行，共 {n} 行", "First {a} of {n} rows", { a: shown.length, n: all.length })}</div> : null}
    </div>
  );
}

/** Bars and lines in panels grouped by format, with one cross line and tooltip over all panels. */
export function ComboChart({ def, data, width }: Props) {
  const set = seriesFrom(def, data);
  const [hover, setHover] = useState<number | null>(null);
  const panels = comboPanels(def, set);
  const several = panels.length > 1;
  const H = several ? 132 : 200;
  const n = set.categories.length;
  const axes = panels.map((p) => {
    const values = p.series.flatMap((s) => s.values.filter((v): v is number => v !== null));
    const hasBars = p.series.some((s) => !s.line);
    const ticks = axisTicks(hasBars ? Math.min(0, ...values) : values.length ? Math.min(...values) : 0, hasBars ? Math.max(0, ...values) : values.length ? Math.max(...values) : 1, several ? 3 : 4);
    return { ticks, text: ticks.map((t) => valueText(t, p.format, true)) };
  });
  const left = Math.max(...axes.flatMap((a) => a.text.map(textWidth))) + 10;
  const plotW = Math.max(1, width - left - 8);
  const band = plotW / Math.max(1, n);
  const xOf = (i: number) => left + band * (i + 0.5);
  const labels = thinLabels(n, plotW);
  const tip: Tip | null = hover === null ? null : {
    x: xOf(hover),
    y: 10,
    title: categoryText(set.categories[hover]),
    rows: set.series.map((s) => ({ color: s.color, value: valueText(s.values[hover], panels.find((p) => p.series.some((x) => x.column === s.column && x.name === s.name))?.format), name: s.name })),
  };
  const move = (x: number) => setHover(n ? Math.max(0, Math.min(n - 1, Math.floor((x - left) / band))) : null);
  return (
    <div className="viz-chart viz-combo">
      {several ? null : <Legend set={set} />}
      {panels.map((p, pi) => {
        const last = pi === panels.length - 1;
        const top = 10, bottom = last ? 22 : 6;
        const { ticks, text } = axes[pi];
        const lo = ticks[0], hi = ticks[ticks.length - 1];
        const yOf = (v: number) => top + (H - top - bottom) * (1 - (v - lo) / (hi - lo || 1));
        const bars = p.series.filter((s) => !s.line);
        const k = Math.max(1, bars.length);
        const barW = Math.max(2, Math.min(24, (band * 0.72 - (k - 1) * 2) / k));
        return (
          <div key={pi} className="viz-panel">
            {several ? <div className="viz-legend">{p.series.map((s) => <span key={s.name} className="viz-key"><i className={s.line ? "viz-key-line" : "viz-key-sq"} style={{ background: s.color }} />{s.name}</span>)}</div> : null}
            <Svg title={def.title ?? ""} width={width} height={H} onMove={move} onLeave={() => setHover(null)}>
              {ticks.map((t, i) => (
                <g key={i}>
                  <line x1={left} x2={left + plotW} y1={yOf(t)} y2={yOf(t)} stroke="var(--viz-grid)" />
                  <text x={left - 6} y={yOf(t) + 4} textAnchor="end" className="viz-tick">{text[i]}</text>
                </g>
              ))}
              {bars.map((s, si) =>
                s.values.map((v, i) => {
                  if (v === null) return null;
                  const x = xOf(i) - (k * barW + (k - 1) * 2) / 2 + si * (barW + 2);
                  const y1 = yOf(Math.max(0, v));
                  const h = Math.abs(yOf(0) - yOf(v));
                  return <rect key={`${si}-${i}`} x={x} y={y1} width={barW} height={Math.max(0, h)} rx={Math.min(4, barW / 2, h)} fill={s.color} opacity={hover !== null && hover !== i ? 0.4 : 1} />;
                }),
              )}
              {p.series.filter((s) => s.line).map((s) => {
                let d = "";
                let pen = false;
                s.values.forEach((v, i) => {
                  if (v === null) return void (pen = false);
                  d += `${pen ? "L" : "M"}${xOf(i).toFixed(1)},${yOf(v).toFixed(1)}`;
                  pen = true;
                });
                const at = hover ?? [...s.values.keys()].reverse().find((j) => s.values[j] !== null);
                const v = at === undefined ? null : s.values[at];
                return (
                  <g key={s.name}>
                    <path d={d} fill="none" stroke={s.color} strokeWidth={2} strokeDasharray={def.dashed?.includes(s.column) ? "5 4" : undefined} />
                    {v === null || v === undefined || at === undefined ? null : <circle cx={xOf(at)} cy={yOf(v)} r={3.5} fill={s.color} />}
                  </g>
                );
              })}
              {hover !== null ? <line x1={xOf(hover)} x2={xOf(hover)} y1={top} y2={H - bottom} stroke="var(--viz-crosshair)" /> : null}
              {last ? labels.map((i) => <text key={`c${i}`} x={xOf(i)} y={H - 6} textAnchor="middle" className="viz-tick">{categoryText(set.categories[i])}</text>) : null}
            </Svg>
          </div>
        );
      })}
      <Tooltip tip={tip} width={width} />
    </div>
  );
}

export function ChartBody({ def, data, width }: Props) {
  if (width <= 0) return null;
  switch (def.type) {
    case "line":
    case "area":
      return <LineChart def={def} data={data} width={width} />;
    case "bar":
      return <BarChart def={def} data={data} width={width} />;
    case "hbar":
      return <HBarChart def={def} data={data} width={width} />;
    case "share":
      return <ShareChart def={def} data={data} width={width} />;
    case "donut":
      return <DonutChart def={def} data={data} width={width} />;
    case "kpi":
      return <KpiChart def={def} data={data} width={width} />;
    case "meter":
    case "progress":
      return <MeterChart def={def} data={data} width={width} />;
    case "funnel":
      return <FunnelChart def={def} data={data} width={width} />;
    case "waterfall":
      return <WaterfallChart def={def} data={data} width={width} />;
    case "scatter":
      return <ScatterChart def={def} data={data} width={width} />;
    case "combo":
      return <ComboChart def={def} data={data} width={width} />;
    case "table":
      return <TableKind def={def} data={data} />;
    default:
      return null;
  }
}

export function TableKind({ def, data }: { def: ChartDef; data: ChartData }) {
  const cols = def.y?.length ? def.y : data.columns;
  const idx = cols.map((c) => data.columns.indexOf(c));
  const rows = data.rows.map((r) => idx.map((i) => (i >= 0 ? r[i] : null)));
  return <DataTable columns={cols} rows={rows} formats={def.format} labels={def.labels} footer={def.footer} bars={def.bars} />;
}
