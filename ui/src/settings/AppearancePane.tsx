// Appearance and language: the page language, the theme and the accent colour of this screen.

import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Segmented, toast } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import { accentLabel, accentSwatch, applyTheme } from "../theme/applyTheme";
import { FREE_HUES, NAMED_ACCENTS } from "../theme/palette";

function save(patch: Record<string, unknown>): void {
  setPrefs(patch).catch((error) => toast("error", errorText(error)));
}

export function AppearancePane() {
  useLanguage();
  const prefs = useAppStore().app?.prefs;
  if (!prefs) return null;
  const accents: unknown[] = [...NAMED_ACCENTS.map((a) => a.id), ...FREE_HUES];
  return (
    <div className="mg-pane">
      <div className="group">
        <div className="row">
          <div>
            <div className="row-title">{localized("界面语言", "Language")}</div>
            <div className="row-hint">{localized("Language", "界面语言")}</div>
          </div>
          <Segmented
            label={localized("界面语言", "Language")}
            value={prefs.lang === "zh" || prefs.lang === "en" ? prefs.lang : "system"}
            options={[
              { value: "system", label: localized("跟随系统", "System") },
              { value: "zh", label: "中文" },
              { value: "en", label: "English" },
            ]}
            onChange={(lang) => save({ lang })}
          />
        </div>
        <div className="row">
          <div className="row-title">{localized("主题", "Theme")}</div>
          <Segmented
            label={localized("主题", "Theme")}
            value={prefs.theme === "light" || prefs.theme === "dark" ? prefs.theme : "system"}
            options={[
              { value: "system", label: localized("跟随系统", "System") },
              { value: "light", label: localized("浅色", "Light") },
              { value: "dark", label: localized("深色", "Dark") },
            ]}
            onChange={(theme) => {
              applyTheme(theme, prefs.accent);
              save({ theme });
            }}
          />
        </div>
        <div className="row" data-wrap="">
          <div>
            <div className="row-title">{localized("主题色", "Accent color")}</div>
            <div className="row-hint">
              {localized(
                "默认天蓝。只影响你自己的界面，一次仍只有一个产品色。当前：{cur}",
                "Azure by default. Only changes your own view, and it's still one accent at a time. Current: {cur}",
                { cur: accentLabel(prefs.accent) },
              )}
            </div>
          </div>
          <div className="swatches" role="radiogroup" aria-label={localized("主题色", "Accent color")}>
            {accents.map((accent) => (
              <button
                key={String(accent)}
                type="button"
                role="radio"
                className="swatch"
                aria-checked={prefs.accent === accent}
                title={typeof accent === "number" ? accentLabel(accent) : `${accentLabel(accent)} · ${NAMED_ACCENTS.find((a) => a.id === accent)?.hue}°`}
                style={{ ["--sw" as string]: accentSwatch(accent) }}
                onClick={() => {
                  applyTheme(prefs.theme, accent);
                  save({ accent });
                }}
              />
            ))}
          </div>
        </div>
      </div>
      <p className="row-hint">
        {localized(
          "窗口最小 1024 × 700：再小的时候 Agent 面板收成编辑器下方的抽屉（{key} 呼出），表格和编辑器不受影响。",
          "Minimum window size is 1024 × 700. In small windows the Agent panel folds into a drawer below the editor ({key} to open it); the table and editor stay as they are.",
          { key: /Mac/i.test(navigator.platform) ? "⌘J" : "Ctrl+J" },
        )}
      </p>
    </div>
  );
}
