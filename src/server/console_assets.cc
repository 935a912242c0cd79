/*
 * Holds the console's stylesheet and script as compiled-in text, and names each by a /static/ path
 * carrying the first 12 characters of secret_hash over its text. Any edit to the CSS or JS
 * therefore changes its URL, and pages that link through console_css_path and console_js_path pick
 * up the new name with no other change. Each path is computed once, on first use, and reused for
 * the life of the process. console_css and console_js hand out the text itself for the static
 * routes to serve.
 */
#include "server/console_assets.h"

#include "server/secrets.h"

namespace {

// The two adjacent raw literals below are joined by the compiler into this single array. The path
// hash therefore covers both halves, and an edit in either part gives a new stylesheet URL.
// Colours are set once as custom properties on :root and reused through var().
constexpr char kCss[] = R"CSS(
:root {
  --ink: #1d2430; --muted: #5d6778; --line: #dde2ea; --bg: #f5f7fa; --panel: #fff;
  --accent: #1f5fbf; --accent-ink: #fff; --good: #1c7c46; --warn: #a15c00; --bad: #b3261e;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
  font-size: 15px; line-height: 1.45; color: var(--ink); background: var(--bg);
}
* { box-sizing: border-box; }
body { margin: 0; }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
code, .mono { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; font-size: 13px; }
header.top { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 24px; padding: 8px 24px; min-height: 52px; background: #17202e; color: #fff; }
header.top .logo { color: #fff; font-weight: 700; letter-spacing: .02em; font-size: 17px; }
header.top nav { display: flex; gap: 4px; flex: 1; flex-wrap: wrap; }
header.top nav a { color: #c9d3e3; padding: 6px 10px; border-radius: 6px; }
header.top nav a:hover { background: #243247; text-decoration: none; color: #fff; }
header.top nav a.active { background: #2d4466; color: #fff; }
header.top .who { display: flex; align-items: center; gap: 10px; color: #c9d3e3; margin: 0; }
header.top .who small { color: #8e9bb0; }
main { max-width: 1280px; margin: 0 auto; padding: 20px 24px 48px; }
h1 { font-size: 22px; margin: 4px 0 16px; overflow-wrap: anywhere; }
h2 { font-size: 17px; margin: 24px 0 10px; }
h2 small, h3 small { color: var(--muted); font-weight: 400; }
h3 { font-size: 15px; margin: 20px 0 8px; }
table { width: 100%; border-collapse: collapse; background: var(--panel); border: 1px solid var(--line); border-radius: 8px; overflow: hidden; }
table.narrow { width: auto; min-width: 420px; }
th, td { text-align: left; padding: 7px 10px; border-bottom: 1px solid var(--line); vertical-align: middle; }
th { background: #eef1f6; font-weight: 600; font-size: 13px; color: #3a4454; white-space: nowrap; }
tbody tr:last-child td { border-bottom: 0; }
tbody tr:hover { background: #f8fafd; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.sel, th.sel { width: 28px; }
section.trends { display: flex; flex-wrap: wrap; gap: 16px 32px; margin: 8px 0 16px; }
figure.chart { margin: 0; flex: 1 1 260px; max-width: 420px; min-width: 0; }
figure.chart figcaption { font-size: 13px; color: var(--muted); margin-bottom: 4px; }
figure.chart svg { display: block; width: 100%; height: 80px; background: var(--panel); border: 1px solid var(--line); border-radius: 6px; }
figure.chart rect { fill: var(--accent); }
figure.chart rect:hover { fill: var(--ink); }
td.host { overflow-wrap: anywhere; max-width: 360px; }
/* Paths wrap at their slashes (<wbr>), a long name between two only when it must. */
td.path { overflow-wrap: break-word; max-width: 360px; min-width: 12em; }
td.empty, p.empty { color: var(--muted); }
p.as-of { font-size: 13px; color: var(--muted); margin: 0 0 8px; }
td input[type=number] { width: 90px; text-align: right; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; font-weight: 600; background: #e9edf3; color: #3a4454; white-space: nowrap; }
.badge.online { background: #dcf2e4; color: var(--good); }
.badge.offline, .badge.expired { background: #fdf0d8; color: var(--warn); }
.badge.missing, .badge.revoked { background: #fbe1de; color: var(--bad); }
.badge.dup { background: #e6e9fb; color: #3b46a8; }
form { margin: 0; }
label { display: inline-flex; flex-direction: column; gap: 3px; font-size: 12px; color: var(--muted); }
label.check { flex-direction: row; align-items: center; gap: 6px; font-size: 14px; color: var(--ink); padding-bottom: 7px; }
input, select { font: inherit; font-size: 14px; padding: 6px 8px; border: 1px solid #c3cad6; border-radius: 6px; background: #fff; color: var(--ink); }
input[type=checkbox] { padding: 0; width: 16px; height: 16px; }
button, .button { font: inherit; font-size: 14px; padding: 7px 14px; border-radius: 6px; border: 1px solid var(--accent); background: var(--accent); color: var(--accent-ink); cursor: pointer; white-space: nowrap; display: inline-block; }
button:hover, .button:hover { filter: brightness(1.08); text-decoration: none; }
button.secondary, .button.secondary { background: #fff; color: var(--accent); }
button.danger { background: #fff; color: var(--bad); border-color: #e3a29c; }
button.small { padding: 3px 10px; font-size: 13px; }
button.link { background: none; border: 0; color: #c9d3e3; padding: 0; }
button.link:hover { color: #fff; text-decoration: underline; }
form.filters, form.inline, div.bulk { display: flex; flex-wrap: wrap; align-items: flex-end; gap: 12px; background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; margin-bottom: 14px; }
div.bulk { background: #f0f4fb; }
form.stack { display: flex; flex-direction: column; gap: 10px; max-width: 320px; }
form.stack button { align-self: flex-start; }
p.count { color: var(--muted); margin: 6px 0 10px; }
p.hint { color: var(--muted); max-width: 900px; }
.flash { background: #e3f1e8; border: 1px solid #b5dcc3; color: #174d2e; padding: 10px 14px; border-radius: 8px; }
.flash.error { background: #fbe9e7; border-color: #efbdb7; color: #7d1d16; }
nav.pages { display: flex; gap: 16px; justify-content: flex-end; margin: 12px 0; }
nav.pages a { padding: 6px 12px; border: 1px solid var(--line); border-radius: 6px; background: var(--panel); }
section.cards { display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 14px; margin-bottom: 14px; }
a.card { display: flex; flex-direction: column; background: var(--panel); border: 1px solid var(--line); border-left: 4px solid #c3cad6; border-radius: 8px; padding: 14px 16px; color: var(--ink); }
a.card:hover { text-decoration: none; border-color: #aab4c4; }
a.card .n { font-size: 28px; font-weight: 700; font-variant-numeric: tabular-nums; }
a.card .l { color: var(--muted); }
a.card.good { border-left-color: var(--good); }
a.card.warn { border-left-color: var(--warn); }
a.card.bad { border-left-color: var(--bad); }
.bar { display: inline-block; width: 120px; height: 8px; background: #e9edf3; border-radius: 4px; vertical-align: middle; overflow: hidden; }
.bar span { display: block; height: 100%; background: var(--accent); }
)CSS"
R"CSS(.w0 { width: 0 } .w5 { width: 5% } .w10 { width: 10% } .w15 { width: 15% } .w20 { width: 20% } .w25 { width: 25% }
.w30 { width: 30% } .w35 { width: 35% } .w40 { width: 40% } .w45 { width: 45% } .w50 { width: 50% } .w55 { width: 55% }
.w60 { width: 60% } .w65 { width: 65% } .w70 { width: 70% } .w75 { width: 75% } .w80 { width: 80% } .w85 { width: 85% }
.w90 { width: 90% } .w95 { width: 95% } .w100 { width: 100% }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 6px 24px; background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 14px 18px; margin: 0 0 14px; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
div.split { display: flex; gap: 24px; align-items: flex-start; flex-wrap: wrap; }
div.split > section { flex: 1 1 320px; min-width: 0; }
div.split > section.wide { flex: 3 1 560px; }
code.secret { display: inline-block; padding: 10px 14px; background: #fff8e1; border: 1px dashed #d9b64a; border-radius: 6px; font-size: 14px; overflow-wrap: anywhere; }
body.login { display: flex; min-height: 100vh; align-items: center; justify-content: center; }
main.login-box { width: 340px; background: var(--panel); border: 1px solid var(--line); border-radius: 10px; padding: 26px 28px; }
main.login-box h1 { font-size: 19px; margin: 0 0 18px; }
main.login-box .logo { color: var(--accent); }
main.login-box form { display: flex; flex-direction: column; gap: 14px; }
main.login-box label input { font-size: 15px; }
@media (max-width: 900px) { section.cards { grid-template-columns: repeat(2, minmax(0, 1fr)); } }
/* A phone: the header folds onto two rows (the navigation wraps below the
   name), the page keeps to the screen's width and a wide table scrolls
   inside its own box. */
@media (max-width: 760px) {
  header.top { padding: 8px 12px; }
  header.top nav { order: 3; flex-basis: 100%; }
  header.top .who { margin-left: auto; }
  main { padding: 14px 12px 32px; }
  table { display: block; overflow-x: auto; max-width: 100%; }
  table.narrow { min-width: 0; }
  td.host, td.path { max-width: 70vw; }
  dl.facts { grid-template-columns: minmax(0, max-content) minmax(0, 1fr); gap: 4px 12px; }
  form.stack, main.login-box { max-width: 100%; }
  main.login-box { width: auto; margin: 0 12px; }
  nav.pages { flex-wrap: wrap; }
}
)CSS";

// Listens for submit on the document rather than on each form, so every form on the page is
// covered through event bubbling. A button with data-confirm makes the browser ask first, and a
// refusal cancels that one submission. A select-all box ticks or clears only the boxes named "id"
// in its own form.
constexpr char kJs[] = R"JS(// Select-all boxes and confirmations; the pages work without it.
'use strict';
document.addEventListener('DOMContentLoaded', () => {
  for (const all of document.querySelectorAll('input[data-select-all]')) {
    all.addEventListener('change', () => {
      for (const box of all.form.querySelectorAll('input[name="id"]')) box.checked = all.checked;
    });
  }
  document.addEventListener('submit', (event) => {
    const button = event.submitter;
    const question = button && button.dataset.confirm;
    if (question && !window.confirm(question)) event.preventDefault();
  });
});
)JS";

// Builds "/static/" + stem + "." + first 12 characters of secret_hash(text) + ext. For the
// stylesheet that is "/static/console." followed by those 12 characters and ".css". Both assets
// share the stem "console", and only their hash and extension tell them apart.
std::string hashed(const char* stem, const char* text, const char* ext) {
  return std::string("/static/") + stem + "." + secret_hash(text).substr(0, 12) + ext;
}

}  // namespace

const std::string& console_css_path() {
  // A function-local static is initialised once, and C++ makes that initialisation safe when
  // several handler threads reach it first. The returned reference stays valid for the whole run.
  static const std::string p = hashed("console", kCss, ".css");
  return p;
}

const std::string& console_js_path() {
  static const std::string p = hashed("console", kJs, ".js");
  return p;
}

// Returns the static array itself. The pointer stays valid for the program's lifetime and its text
// is exactly what console_css_path hashed.
const char* console_css() { return kCss; }

// Returns the static array itself, the same text console_js_path hashed.
const char* console_js() { return kJs; }
