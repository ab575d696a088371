// <quorbex-stats>: the network's punishment figures on any web page, read from a
// quorbex-stats service. A dependency-free ES module; load it with
//
//   <script type="module" src="quorbex-stats.js"></script>
//   <quorbex-stats src="https://stats.example.org/api/stats"></quorbex-stats>
//
// Attributes: `src` (the service's /api/stats address), `refresh` (seconds between reads;
// never below 10, the service's own cache lifetime: reading faster only returns the same
// snapshot; at most a day), and the texts, each a label-* attribute whose English default
// is in kName, kFigures and kStatusTexts below (absent or empty: the default). The two
// status texts with a time take it where they say {time}. While the page is hidden the
// element does not read; it reads again on return. A failed read keeps the last figures
// and marks them, in text, as out of date with the time they were read; the reason goes to
// the console. A read with no answer within 30 s counts as failed.
//
// Numbers and times are formatted in the language of the nearest well-formed `lang`
// attribute, on the element or around it (through the shadow roots it sits in), else in
// the browser's languages; times in that language's own style (04:32:50 in German).
//
// The box is a region named by label-name, so that a screen reader says what the figures
// are before it reads them.
//
// Properties (read-only; null before the first good read): the five figures as numbers
// (watchdogLastMinute, watchdogRollingDaily, watchdogTotal, staffRollingDaily, staffTotal)
// and readAt, the Date of the last good read. When the figures change, the first read
// included, the element fires `quorbex-stats-change` (bubbling, composed) whose detail holds
// the same six; a read that brings the same figures, or fails, fires none.
//
// Styling: the custom properties below and the parts box, figures, item, label, value,
// status and time. The host carries the attribute `stale` while its figures are out of date.

// The name a screen reader gives the box: the attribute, and its English default.
const kName = ['label-name', 'Quorbex punishment statistics'];
// Each figure: its key in the service's JSON, its property, the attribute of its label,
// and the label's English default.
const kFigures = [
  {key: 'watchdog_lastMinute', property: 'watchdogLastMinute',
   attribute: 'label-watchdog-last-minute', label: 'Watchdog bans, last minute'},
  {key: 'watchdog_rollingDaily', property: 'watchdogRollingDaily',
   attribute: 'label-watchdog-rolling-daily', label: 'Watchdog bans, today'},
  {key: 'watchdog_total', property: 'watchdogTotal', attribute: 'label-watchdog-total',
   label: 'Watchdog bans, all time'},
  {key: 'staff_rollingDaily', property: 'staffRollingDaily',
   attribute: 'label-staff-rolling-daily', label: 'Staff bans, today'},
  {key: 'staff_total', property: 'staffTotal', attribute: 'label-staff-total',
   label: 'Staff bans, all time'},
];
// The status line in each state, by attribute, with the English default.
const kStatusTexts = {
  reading: ['label-reading', 'Reading the figures\u2026'],
  updated: ['label-updated', 'Updated {time}'],
  outOfDate: ['label-out-of-date',
              'Out of date: these figures were read at {time}; the latest read failed.'],
  noFigures: ['label-no-figures', 'No figures: the statistics could not be read.'],
};
const kTimePlaceholder = '{time}';
const kChangeEvent = 'quorbex-stats-change';
const kMinRefreshSeconds = 10;
// A day: far below what setTimeout holds (2^31 - 1 ms, about 24.8 days), past which it
// would fire at once, over and over.
const kMaxRefreshSeconds = 24 * 60 * 60;
const kNoFigure = '\u2013'; // an en dash until the first read
// A read that has had no answer by then is given up and counts as failed: a connection that
// stalls (a dropped network, a proxy that holds it) would otherwise stop the refreshing for
// good. The service answers well within it: a refresh is bounded by its 10 s upstream limit.
const kReadTimeoutSeconds = 30;

const kStyle = `
:host {
  display: block;
  --_background: var(--quorbex-stats-background, #ffffff);
  --_color: var(--quorbex-stats-color, #1d2330);
  --_muted: var(--quorbex-stats-muted-color, #556070);
  --_accent: var(--quorbex-stats-accent-color, #1a5fb4);
  --_stale: var(--quorbex-stats-stale-color, #9a4a00);
  --_border: var(--quorbex-stats-border-color, #d5dae1);
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :host {
    --_background: var(--quorbex-stats-background, #181b21);
    --_color: var(--quorbex-stats-color, #e8ebf0);
    --_muted: var(--quorbex-stats-muted-color, #a8b1bd);
    --_accent: var(--quorbex-stats-accent-color, #8cb8ff);
    --_stale: var(--quorbex-stats-stale-color, #ffb35c);
    --_border: var(--quorbex-stats-border-color, #3a404b);
  }
}
:host([hidden]) { display: none; }
.box {
  box-sizing: border-box;
  max-width: 100%;
  padding: var(--quorbex-stats-padding, 1rem);
  border: 1px solid var(--_border);
  border-radius: var(--quorbex-stats-radius, 0.5rem);
  background: var(--_background);
  color: var(--_color);
  font: var(--quorbex-stats-font, 1rem/1.4 system-ui, sans-serif);
}
.figures {
  display: grid;
  /* At most three columns, so that the five figures make rows of three and two. */
  grid-template-columns: repeat(auto-fit, minmax(max(9rem, calc((100% - 2rem) / 3)), 1fr));
  gap: 0.75rem 1rem;
  margin: 0;
}
.item { min-width: 0; }
.label { color: var(--_muted); font-size: 0.85em; }
.value {
  margin: 0;
  color: var(--_accent);
  font-size: 1.6em;
  font-weight: 600;
  font-variant-numeric: tabular-nums;
  overflow-wrap: anywhere;
}
:host([stale]) .value { color: var(--_muted); }
.status { margin: 0.75rem 0 0; color: var(--_muted); font-size: 0.85em; }
:host([stale]) .status { color: var(--_stale); font-weight: 600; }
`;

// The snapshot if `body` has the service's shape, else nothing. Every count must be an
// integer that a JavaScript number holds exactly: a rounded figure would be a wrong one.
function snapshotOf(body) {
  if (body === null || typeof body !== 'object' || body.success !== true) return null;
  for (const {key} of kFigures) {
    if (!Number.isSafeInteger(body[key])) return null;
  }
  return body;
}

// The text of a 500's body ({"error":"..."}), or the body itself when it is not that JSON:
// the service writes the message in a quoted form that is not always valid JSON.
function errorTextOf(bodyText) {
  try {
    const parsed = JSON.parse(bodyText);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch (_) {
    // Not JSON: shown as it came.
  }
  return bodyText.trim();
}

// `tag` in its canonical form, or nothing when it is empty or not a well-formed language
// tag (lang="de_CH" would make Intl throw).
function wellFormedTag(tag) {
  try {
    return tag ? Intl.getCanonicalLocales(tag)[0] : null;
  } catch (_) {
    return null;
  }
}

// The element whose shadow root holds `node`, if any.
function hostOf(node) {
  const root = node.getRootNode();
  return root instanceof ShadowRoot ? root.host : null;
}

// The language of the nearest well-formed lang attribute on `element` or around it, passing
// over empty and malformed ones and crossing the shadow roots it sits in; then the
// document's; nothing when none has one.
function languageAround(element) {
  for (let at = element; at;) {
    const holder = at.closest('[lang]');
    if (!holder) {
      at = hostOf(at);
      continue;
    }
    const tag = wellFormedTag(holder.getAttribute('lang'));
    if (tag) return tag;
    at = holder.parentElement || hostOf(holder);
  }
  return wellFormedTag(document.documentElement.getAttribute('lang'));
}

class QuorbexStats extends HTMLElement {
  static observedAttributes = ['src', 'refresh', 'lang', kName[0],
                               ...kFigures.map((f) => f.attribute),
                               ...Object.values(kStatusTexts).map((t) => t[0])];

  // The connected elements, told when a lang attribute anywhere in the document changes: a
  // site's language switch reformats the figures at once, not at the next read. One observer
  // for them all; it reports only lang, so other changes to the page cost nothing.
  static #connectedOnes = new Set();
  static #langObserver = new MutationObserver(() => {
    for (const element of QuorbexStats.#connectedOnes) element.#render();
  });

  #box;
  #labels = new Map();  // key -> the text node of its label
  #values = new Map();  // key -> the text node of its figure
  #statusLine;
  #time;
  #timer = 0;
  #abort = null;
  #lastRead = 0;  // performance.now() at the end of the last read, successful or not
  #lastGood = null;  // Date of the last successful read
  #shown = null;  // the snapshot it read then
  #stale = false;  // whether the latest read failed
  #connected = false;
  #onVisibility = () => this.#visibilityChanged();

  constructor() {
    super();
    const root = this.attachShadow({mode: 'open'});
    const style = document.createElement('style');
    style.textContent = kStyle;
    // A section with a name is a region: a screen reader announces it with its name, so the
    // five figures are not a list of numbers from nowhere. Named in #render.
    const box = this.#element('section', 'box');
    this.#box = box;
    // Polite, and touched only when a figure changes: a refresh that brings the same
    // figures announces nothing. The status line stays outside, since its time changes
    // on every read.
    const figures = this.#element('dl', 'figures');
    figures.setAttribute('aria-live', 'polite');
    for (const {key, label} of kFigures) {
      const item = this.#element('div', 'item');
      // The label is read out with a changed figure, not the number alone.
      item.setAttribute('aria-atomic', 'true');
      const dt = this.#element('dt', 'label');
      const labelText = document.createTextNode(label);
      dt.append(labelText);
      const dd = this.#element('dd', 'value');
      const value = document.createTextNode(kNoFigure);
      dd.append(value);
      item.append(dt, dd);
      figures.append(item);
      this.#labels.set(key, labelText);
      this.#values.set(key, value);
    }
    this.#statusLine = this.#element('p', 'status');
    this.#statusLine.append(kStatusTexts.reading[1]);
    this.#time = this.#element('time', 'time');
    box.append(figures, this.#statusLine);
    root.append(style, box);
  }

  connectedCallback() {
    this.#connected = true;
    document.addEventListener('visibilitychange', this.#onVisibility);
    if (QuorbexStats.#connectedOnes.size === 0) {
      QuorbexStats.#langObserver.observe(
          document.documentElement, {subtree: true, attributes: true, attributeFilter: ['lang']});
    }
    QuorbexStats.#connectedOnes.add(this);
    // The texts of its attributes, and the language of where it now stands.
    this.#render();
    this.#restart();
  }

  disconnectedCallback() {
    this.#connected = false;
    document.removeEventListener('visibilitychange', this.#onVisibility);
    QuorbexStats.#connectedOnes.delete(this);
    if (QuorbexStats.#connectedOnes.size === 0) QuorbexStats.#langObserver.disconnect();
    this.#stop();
  }

  attributeChangedCallback(name, before, after) {
    // An element upgraded in place reports its attributes before connectedCallback, which
    // renders and makes the first read itself.
    if (before === after || !this.#connected) return;
    if (name === 'src' || name === 'refresh') this.#restart();
    else this.#render();
  }

  // Seconds between reads: the attribute's, but never below the service's cache lifetime
  // (nor above a day).
  get refreshSeconds() {
    const asked = Number(this.getAttribute('refresh'));
    if (!Number.isFinite(asked) || asked < kMinRefreshSeconds) return kMinRefreshSeconds;
    return Math.min(asked, kMaxRefreshSeconds);
  }

  // The figures of the last good read, and its time; null before the first one.
  get watchdogLastMinute() { return this.#figure('watchdog_lastMinute'); }
  get watchdogRollingDaily() { return this.#figure('watchdog_rollingDaily'); }
  get watchdogTotal() { return this.#figure('watchdog_total'); }
  get staffRollingDaily() { return this.#figure('staff_rollingDaily'); }
  get staffTotal() { return this.#figure('staff_total'); }
  get readAt() { return this.#lastGood ? new Date(this.#lastGood) : null; }

  #figure(key) {
    return this.#shown ? this.#shown[key] : null;
  }

  #element(tag, part) {
    const e = document.createElement(tag);
    e.setAttribute('part', part);
    e.className = part;
    return e;
  }

  // The site's text for `attribute`, or the English default when it gives none.
  #text(attribute, fallback) {
    return this.getAttribute(attribute) || fallback;
  }

  #restart() {
    this.#stop();
    if (document.visibilityState !== 'hidden') this.#read();
  }

  #stop() {
    clearTimeout(this.#timer);
    this.#timer = 0;
    if (this.#abort) this.#abort.abort();
    this.#abort = null;
  }

  #visibilityChanged() {
    if (!this.#connected) return;
    if (document.visibilityState === 'hidden') {
      this.#stop();
      return;
    }
    if (this.#timer || this.#abort) return;
    // Back in view: read at once if the last read is a period old, else when it will be.
    const due = this.#lastRead + this.refreshSeconds * 1000 - performance.now();
    if (due <= 0) this.#read();
    else this.#schedule(due);
  }

  #schedule(ms) {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = 0;
      this.#read();
    }, ms);
  }

  async #read() {
    const src = this.getAttribute('src');
    if (!src) {
      console.warn('quorbex-stats: no src attribute');
      this.#stale = true;
      this.#render();
      return;
    }
    const abort = new AbortController();
    this.#abort = abort;
    const giveUp = setTimeout(() => abort.abort(), kReadTimeoutSeconds * 1000);
    let problem = null;
    let snapshot = null;
    try {
      // A plain GET with no header of our own and no credentials: the service answers
      // every origin and no preflight.
      const reply = await fetch(src, {credentials: 'omit', signal: abort.signal});
      const text = await reply.text();
      if (!reply.ok) {
        problem = reply.status === 500 ? `the service answered 500: ${errorTextOf(text)}`
                                       : `the service answered ${reply.status}`;
      } else {
        let body;
        try {
          body = JSON.parse(text);
        } catch (_) {
          body = undefined;
        }
        snapshot = snapshotOf(body);
        if (!snapshot) problem = 'the reply is not a statistics snapshot';
      }
    } catch (e) {
      // Stopped (hidden, removed, restarted): whatever follows makes its own read.
      if (this.#abort !== abort) return;
      // A network failure, a reply that the browser did not let the page read, or none.
      problem = abort.signal.aborted
          ? `no answer from ${src} within ${kReadTimeoutSeconds} s`
          : `cannot read ${src}: ${e && e.message ? e.message : e}`;
    } finally {
      clearTimeout(giveUp);
    }
    if (this.#abort !== abort) return;
    this.#abort = null;
    this.#lastRead = performance.now();
    let changed = false;
    if (snapshot) {
      changed = !this.#shown || kFigures.some(({key}) => snapshot[key] !== this.#shown[key]);
      this.#shown = snapshot;
      this.#lastGood = new Date();
      this.#stale = false;
    } else {
      console.warn(`quorbex-stats: ${problem}`);
      this.#stale = true;
    }
    this.#render();
    if (document.visibilityState !== 'hidden') this.#schedule(this.refreshSeconds * 1000);
    // Last: a listener finds the element as the reader sees it, and one that removes the
    // element stops the read just scheduled.
    if (changed) this.#announce();
  }

  // Tells the page of new figures. Composed, so that a page whose element sits in another
  // component's shadow root hears it on the document too.
  #announce() {
    const detail = {readAt: this.readAt};
    for (const {key, property} of kFigures) detail[property] = this.#shown[key];
    this.dispatchEvent(new CustomEvent(kChangeEvent, {detail, bubbles: true, composed: true}));
  }

  // The languages to format in: where the element stands, then the browser's, which also
  // stand in for a well-formed tag that the browser has no format for (lang="tlh").
  #locales() {
    const browser = navigator.languages && navigator.languages.length ? navigator.languages : [];
    const own = languageAround(this);
    return own ? [own, ...browser] : [...browser];
  }

  // Puts `template` in the status line as text, with the time of the last good read where
  // it says {time} (the first place only; a template without one shows no time).
  #showStatus(template) {
    const at = template.indexOf(kTimePlaceholder);
    if (at < 0) {
      this.#statusLine.replaceChildren(template);
      return;
    }
    this.#statusLine.replaceChildren(template.slice(0, at), this.#time,
                                     template.slice(at + kTimePlaceholder.length));
  }

  // Shows the labels, the figures of the last good read, grouped in the page's language,
  // and the state of the latest one.
  #render() {
    const name = this.#text(...kName);
    if (this.#box.getAttribute('aria-label') !== name) this.#box.setAttribute('aria-label', name);
    const locales = this.#locales();
    const format = new Intl.NumberFormat(locales);
    for (const {key, attribute, label: fallback} of kFigures) {
      // Unchanged texts stay untouched, so that the live region stays quiet.
      const label = this.#text(attribute, fallback);
      const labelNode = this.#labels.get(key);
      if (labelNode.data !== label) labelNode.data = label;
      if (!this.#shown) continue;
      const text = format.format(this.#shown[key]);
      const node = this.#values.get(key);
      if (node.data !== text) node.data = text;
    }
    this.toggleAttribute('stale', this.#stale);
    if (!this.#lastGood) {
      this.#showStatus(this.#text(...(this.#stale ? kStatusTexts.noFigures
                                                  : kStatusTexts.reading)));
      return;
    }
    this.#time.dateTime = this.#lastGood.toISOString();
    // The language's own style, not fields picked one by one: {hour: 'numeric'} drops the
    // zero that German writes before the hour (4:32:50 for 04:32:50).
    this.#time.textContent =
        new Intl.DateTimeFormat(locales, {timeStyle: 'medium'}).format(this.#lastGood);
    this.#showStatus(this.#text(...(this.#stale ? kStatusTexts.outOfDate
                                                : kStatusTexts.updated)));
  }
}

if (!customElements.get('quorbex-stats')) customElements.define('quorbex-stats', QuorbexStats);

export {QuorbexStats};
