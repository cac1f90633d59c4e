// The part of Playwright's browser, context, page and locator API that the browser runs use,
// over WebDriver in WebKitGTK's MiniBrowser, so that a run written for Chromium runs unchanged in
// the engine the window ships. Locators resolve in the page with Playwright's own selector engine
// (selectorEngine.mjs) and wait as Playwright's do: for one element (strict), visible, enabled and
// still, not covered where the pointer lands. Pointer and keys go through the protocol's input
// actions, so the page gets trusted events. A context is one MiniBrowser session with fresh
// storage; its page reports page errors, console errors and failed responses as Playwright's
// "pageerror", "console" and "response" events, from a probe that runs before the page's scripts.

import { writeFileSync } from "node:fs";
import { byRole, byTestId, byText, hasText, installEngine } from "./selectorEngine.mjs";
import { WebDriverError } from "./webdriver.mjs";

const DEFAULT_TIMEOUT = 30_000;

// The protocol's code points of the keys Playwright names.
const KEYS = {
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  Meta: "\uE03D",
  Enter: "\uE007",
  Escape: "\uE00C",
  Delete: "\uE017",
  Backspace: "\uE003",
  Tab: "\uE004",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Home: "\uE011",
  End: "\uE010",
  PageUp: "\uE00E",
  PageDown: "\uE00F",
  Space: " ",
};

/** Key actions for a Playwright key text such as "Control+Enter" or "a". */
function keyPress(text) {
  const parts = text === "+" ? ["+"] : text.split("+");
  const codes = parts.map((part) => {
    const code = KEYS[part] ?? (part.length === 1 ? part : null);
    if (code === null) throw new Error(`keyboard.press: no key ${part}`);
    return code;
  });
  return [...codes.map((value) => ({ type: "keyDown", value })), ...codes.reverse().map((value) => ({ type: "keyUp", value }))];
}

/** The source of a function or an expression given to evaluate, called with the arguments. */
function callable(fn) {
  return typeof fn === "function" ? `(${fn})` : `(() => (${fn}))`;
}

/**
 * Runs `body` in the page with the selector engine present: `body` is the text of a function
 * (engine, ...args) whose value comes back; a page that lost the engine on navigation gets it again.
 */
async function inPage(session, body, args = [], async = false) {
  const call = async
    ? `const done = arguments[arguments.length - 1]; if (!window.__lanxEngine) return done({ missing: true });
       Promise.resolve((${body})(window.__lanxEngine, ...[...arguments].slice(0, -1))).then((value) => done({ json: JSON.stringify(value) }), (error) => done({ error: String(error?.message ?? error) }));`
    : `if (!window.__lanxEngine) return { missing: true }; try { return { json: JSON.stringify((${body})(window.__lanxEngine, ...arguments)) }; } catch (error) { return { error: String(error?.message ?? error) }; }`;
  for (;;) {
    const answer = await (async ? session.executeAsync(call, args) : session.execute(call, args));
    if (answer?.missing) {
      await session.execute(installEngine);
      continue;
    }
    return pageValue(answer);
  }
}

/**
 * The value a script answered as {json} or {error}. Values travel as JSON text, since the
 * driver's own encoding does not keep the order of an object's keys, which Playwright's does.
 */
function pageValue(answer) {
  if (answer?.error !== undefined) throw new Error(answer.error);
  return typeof answer?.json === "string" ? JSON.parse(answer.json) : undefined;
}

/**
 * Polls in the page, once a frame, until `check(engine, ...args)` answers something other than
 * undefined; answers that value, or throws `what` after `timeout` ms.
 */
async function pollInPage(session, check, args, timeout, what) {
  const deadline = Date.now() + timeout;
  const poll = `async (engine, limit, ...args) => {
    const check = ${check};
    const until = performance.now() + limit;
    for (;;) {
      const value = check(engine, ...args);
      if (value !== undefined) return { value };
      if (performance.now() > until) return { late: true };
      await new Promise((next) => { requestAnimationFrame(next); setTimeout(next, 50); });
    }
  }`;
  for (;;) {
    // A slice at a time, so a navigation in between loses at most one slice.
    const left = deadline - Date.now();
    const answer = await inPage(session, poll, [Math.max(0, Math.min(left, 5000)), ...args], true).catch((error) => {
      // A document that goes away under the script ends it with a protocol error: look again
      // (unless the browser itself went).
      if (error instanceof WebDriverError && !error.browserEnded && Date.now() < deadline) return { late: true };
      throw error;
    });
    if (answer && !answer.late) return answer.value;
    if (Date.now() >= deadline) throw new Error(`Timeout ${timeout}ms exceeded ${what}\nthe page showed then: ${await shownText(session)}`);
  }
}

/** The page's visible text, squeezed, for a wait that timed out to say what it saw instead. */
async function shownText(session) {
  const text = await session.execute(`return document.body ? document.body.innerText : "";`).catch((error) => `(unreadable: ${error.message})`);
  const squeezed = String(text).replace(/\s+/g, " ").trim();
  return squeezed.length > 2000 ? `${squeezed.slice(0, 2000)}…` : squeezed || "(nothing)";
}

// In-page helpers, as function texts: each finds the locator's elements with the engine.
const FIND_ALL = `(engine, selector) => engine.querySelectorAll(engine.parseSelector(selector), document)`;
const FIND_ONE = `(engine, selector) => engine.querySelector(engine.parseSelector(selector), document, true)`;

class Locator {
  constructor(page, selector) {
    this._page = page;
    this._selector = selector;
  }

  toString() {
    return this._selector;
  }

  _chain(selector) {
    return new Locator(this._page, `${this._selector} >> ${selector}`);
  }

  locator(selector, { hasText: text } = {}) {
    return this._chain(text === undefined ? selector : `${selector} >> ${hasText(text)}`);
  }
  getByRole(role, options) {
    return this._chain(byRole(role, options));
  }
  getByText(text, options) {
    return this._chain(byText(text, options));
  }
  getByTestId(id) {
    return this._chain(byTestId(id));
  }
  first() {
    return this._chain("nth=0");
  }
  last() {
    return this._chain("nth=-1");
  }
  nth(index) {
    return this._chain(`nth=${index}`);
  }

  async count() {
    return inPage(this._page._session, `(engine, selector) => (${FIND_ALL})(engine, selector).length`, [this._selector]);
  }

  async all() {
    return Array.from({ length: await this.count() }, (_, i) => this.nth(i));
  }

  /** Waits for the one element in `state` (attached, detached, visible or hidden). */
  async waitFor({ state = "visible", timeout = DEFAULT_TIMEOUT } = {}) {
    const check = `(engine, selector, state) => {
      const el = (${FIND_ONE})(engine, selector);
      const visible = !!el && engine.elementState(el, "visible", true).matches;
      const met = { attached: !!el, detached: !el, visible, hidden: !visible }[state];
      return met ? true : undefined;
    }`;
    await pollInPage(this._page._session, check, [this._selector, state], timeout, `waiting for ${this._selector} to be ${state}`);
  }

  /** Runs `fn(element, arg)` on the one element once it is attached. */
  async evaluate(fn, arg, { timeout = DEFAULT_TIMEOUT } = {}) {
    const check = `(engine, selector, arg) => { const el = (${FIND_ONE})(engine, selector); return el ? { result: ${callable(fn)}(el, arg) } : undefined; }`;
    const { result } = await pollInPage(this._page._session, check, [this._selector, arg ?? null], timeout, `waiting for ${this._selector}`);
    return result ?? undefined;
  }

  async evaluateAll(fn, arg) {
    return inPage(this._page._session, `(engine, selector, arg) => ${callable(fn)}((${FIND_ALL})(engine, selector), arg)`, [this._selector, arg ?? null]);
  }

  innerText() {
    return this.evaluate((el) => el.innerText);
  }
  allInnerTexts() {
    return this.evaluateAll((els) => els.map((el) => el.innerText));
  }
  allTextContents() {
    return this.evaluateAll((els) => els.map((el) => el.textContent ?? ""));
  }
  getAttribute(name) {
    return this.evaluate((el, name) => el.getAttribute(name), name);
  }
  async boundingBox() {
    return this.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.width || r.height ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
    });
  }

  async isVisible() {
    return inPage(this._page._session, `(engine, selector) => { const el = (${FIND_ONE})(engine, selector); return !!el && engine.elementState(el, "visible", true).matches; }`, [this._selector]);
  }
  async isDisabled() {
    const check = `(engine, selector) => { const el = (${FIND_ONE})(engine, selector); return el ? engine.elementState(el, "disabled").matches : undefined; }`;
    return pollInPage(this._page._session, check, [this._selector], DEFAULT_TIMEOUT, `waiting for ${this._selector}`);
  }
  async isChecked() {
    const check = `(engine, selector) => { const el = (${FIND_ONE})(engine, selector); return el ? engine.elementState(el, "checked").matches : undefined; }`;
    return pollInPage(this._page._session, check, [this._selector], DEFAULT_TIMEOUT, `waiting for ${this._selector}`);
  }

  /**
   * Waits until the element can take the pointer (visible, enabled, in the same place for two
   * frames, and the topmost element where it lands) and answers that point in the window.
   */
  async _pointAt(timeout) {
    const check = `(engine, selector) => {
      const el = (${FIND_ONE})(engine, selector);
      const not = (why) => void (window.__lanxNotClickable = why);
      if (!el) return not("no element matches");
      if (!engine.elementState(el, "visible", true).matches) return not("the element is not visible");
      if (!engine.elementState(el, "enabled").matches) return not("the element is disabled");
      const target = engine.retarget(el, "none");
      target.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = target.getBoundingClientRect();
      const point = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      const last = target.__lanxLastPoint;
      target.__lanxLastPoint = point;
      if (!last || last.x !== point.x || last.y !== point.y) return not("the element is moving");
      const hit = engine.expectHitTarget(point, target);
      return hit === "done" ? point : not(hit.hitTargetDescription + " would take the click");
    }`;
    try {
      return await pollInPage(this._page._session, check, [this._selector], timeout, `waiting for ${this._selector} to take a click`);
    } catch (error) {
      const why = await this._page._session.execute("return window.__lanxNotClickable ?? null;").catch(() => null);
      throw why ? new Error(`${error.message}: ${why}`) : error;
    }
  }

  async click({ button = "left", clickCount = 1, timeout = DEFAULT_TIMEOUT } = {}) {
    const point = await this._pointAt(timeout);
    await this._page.mouse.click(point.x, point.y, { button, clickCount });
  }
  dblclick(options) {
    return this.click({ ...options, clickCount: 2 });
  }

  async focus() {
    await this.evaluate((el) => el.focus());
  }

  /** Selects the field's text and types the value over it, as Playwright's fill does. */
  async fill(value, { timeout = DEFAULT_TIMEOUT } = {}) {
    const check = `(engine, selector, value) => {
      const el = (${FIND_ONE})(engine, selector);
      if (!el || !engine.elementState(el, "visible", true).matches || !engine.elementState(el, "editable").matches) return undefined;
      const filled = engine.fill(el, value);
      if (filled === "needsinput") document.execCommand(value ? "insertText" : "delete", false, value);
      return true;
    }`;
    await pollInPage(this._page._session, check, [this._selector, value], timeout, `waiting for ${this._selector} to be editable`);
  }

  async press(key) {
    await this.focus();
    await this._page.keyboard.press(key);
  }

  async uncheck() {
    if (await this.isChecked()) await this.click();
    if (await this.isChecked()) throw new Error(`uncheck: ${this._selector} stayed checked`);
  }
}

/** The probe that reports the page's problems; runs before the page's own scripts. */
const PROBE = () => {
  const queue = (window.__lanxProblems = []);
  const text = (value) => (value instanceof Error ? value.message : typeof value === "string" ? value : JSON.stringify(value) ?? String(value));
  // Uncaught errors reach the window; a script, style or image that failed to load fires its
  // own error event, seen here on the way down.
  addEventListener(
    "error",
    (e) => {
      if (e.target === window) queue.push({ kind: "pageerror", text: e.message.replace(/^Uncaught (\w*Error: )?/, "") });
      else if (e.target?.src || e.target?.href) queue.push({ kind: "pageerror", text: `could not load ${e.target.src || e.target.href}` });
    },
    true,
  );
  addEventListener("unhandledrejection", (e) => queue.push({ kind: "pageerror", text: text(e.reason) }));
  const error = console.error.bind(console);
  console.error = (...args) => {
    queue.push({ kind: "console", text: args.map(text).join(" ") });
    error(...args);
  };
  // WebKitGTK's resource timing has no response status, so the page's requests report theirs.
  const fetchNative = window.fetch;
  window.fetch = async (...args) => {
    const response = await fetchNative(...args);
    if (response.status >= 400) queue.push({ kind: "response", status: response.status, url: response.url });
    return response;
  };
};

class Page {
  constructor(context, session) {
    this._context = context;
    this._session = session;
    this._listeners = { pageerror: [], console: [], response: [] };
    this._initScripts = [];
    this.keyboard = {
      press: (key) => session.actions([{ type: "key", id: "keyboard", actions: keyPress(key) }]),
      type: (text) => session.actions([{ type: "key", id: "keyboard", actions: [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]) }]),
      insertText: (text) => session.execute("document.execCommand('insertText', false, arguments[0])", [text]),
    };
    this.mouse = {
      click: (x, y, { button = "left", clickCount = 1 } = {}) => {
        const code = { left: 0, middle: 1, right: 2 }[button];
        const presses = Array.from({ length: clickCount }, () => [
          { type: "pointerDown", button: code },
          { type: "pointerUp", button: code },
        ]).flat();
        return session.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", x, y, origin: "viewport", duration: 0 }, ...presses] }]);
      },
      move: (x, y) => session.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", x: Math.round(x), y: Math.round(y), origin: "viewport", duration: 0 }] }]),
    };
  }

  on(event, listener) {
    if (!this._listeners[event]) throw new Error(`page.on("${event}") is not offered in the WebKitGTK runs`);
    this._listeners[event].push(listener);
  }

  async addInitScript(fn) {
    this._initScripts.push(`(${fn})();`);
  }

  /** Hands the problems the probe queued to the listeners, in Playwright's event shapes. */
  async _drain() {
    const problems = await this._session.execute("const q = window.__lanxProblems ?? []; window.__lanxProblems = []; return q;").catch(() => []);
    for (const p of problems ?? []) {
      if (p.kind === "pageerror") for (const l of this._listeners.pageerror) l(new Error(p.text));
      if (p.kind === "console") for (const l of this._listeners.console) l({ type: () => "error", text: () => p.text });
      if (p.kind === "response") for (const l of this._listeners.response) l({ status: () => p.status, url: () => p.url });
    }
  }

  async goto(url) {
    await this._drain();
    this._context._preload([`(${PROBE})();`, ...this._initScripts]);
    await this._session.navigate(url);
  }

  async reload() {
    await this._drain();
    await this._session.refresh();
  }

  locator(selector, options) {
    const root = new Locator(this, selector);
    return options?.hasText === undefined ? root : new Locator(this, `${selector} >> ${hasText(options.hasText)}`);
  }
  getByRole(role, options) {
    return new Locator(this, byRole(role, options));
  }
  getByText(text, options) {
    return new Locator(this, byText(text, options));
  }
  getByTestId(id) {
    return new Locator(this, byTestId(id));
  }
  getAttribute(selector, name) {
    return this.locator(selector).getAttribute(name);
  }

  async evaluate(fn, arg) {
    const answer = await this._session.executeAsync(
      `const done = arguments[1]; try { Promise.resolve(${callable(fn)}(arguments[0])).then((value) => done({ json: JSON.stringify(value) }), (error) => done({ error: String(error?.message ?? error) })); } catch (error) { done({ error: String(error?.message ?? error) }); }`,
      [arg ?? null],
    );
    await this._drain();
    return pageValue(answer);
  }

  async waitForFunction(fn, arg, { timeout = DEFAULT_TIMEOUT } = {}) {
    const check = `(engine, arg) => { const value = ${callable(fn)}(arg); return value ? value : undefined; }`;
    const value = await pollInPage(this._session, check, [arg ?? null], timeout, "waiting for the page's condition");
    await this._drain();
    return { jsonValue: async () => value };
  }

  waitForTimeout(ms) {
    return new Promise((done) => setTimeout(done, ms));
  }

  async content() {
    return this._session.execute("return new XMLSerializer().serializeToString(document);");
  }

  async screenshot({ path } = {}) {
    await this._drain();
    const png = Buffer.from(await this._session.screenshot(), "base64");
    if (path) writeFileSync(path, png);
    return png;
  }

  /** Sizes the window so that the page's own viewport is the size asked for. */
  async setViewportSize({ width, height }) {
    for (let attempt = 0; attempt < 4; attempt++) {
      const inner = await this._session.execute("return [innerWidth, innerHeight, outerWidth, outerHeight];");
      if (inner[0] === width && inner[1] === height) return;
      await this._session.windowRect({ width: width + inner[2] - inner[0], height: height + inner[3] - inner[1] });
    }
    const inner = await this._session.execute("return [innerWidth, innerHeight];");
    if (inner[0] !== width || inner[1] !== height) throw new Error(`the window's viewport stays ${inner.join("x")}, not ${width}x${height}`);
  }

  route() {
    throw new Error("page.route is not offered in the WebKitGTK runs");
  }

  async close() {
    await this._drain();
  }
}

class Context {
  constructor(session, preload) {
    this._session = session;
    this._preload = preload;
    this._pages = [];
  }
  async newPage() {
    const page = new Page(this, this._session);
    this._pages.push(page);
    return page;
  }
  async close() {
    for (const page of this._pages) await page.close();
    await this._session.close().catch((error) => {
      if (!(error instanceof WebDriverError)) throw error;
    });
  }
}

/**
 * The browser a worker drives: `driver` is webdriver.mjs's startWebKit(), `preload(scripts)` makes
 * the scripts run before the page's own in the documents loaded next.
 */
export function webkitBrowser(driver, preload) {
  return {
    async newContext({ viewport = { width: 1280, height: 720 } } = {}) {
      const session = await driver.session();
      const context = new Context(session, preload);
      const page = new Page(context, session);
      await page.setViewportSize(viewport);
      return context;
    },
    close: () => driver.stop(),
  };
}
