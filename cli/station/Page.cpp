//===- Page.cpp - The station's page, built into the program -----------===//

#include "station/Page.h"

namespace tavorin {

// Holds the station's page as three string literals: the HTML skeleton, its stylesheet and its
// script. The HTML carries the token in a meta tag, plus empty tables and a cards container that
// the script fills in. Its element ids are the ones the script looks up, so renaming one needs the
// same change there. The CSS colours each card tile by a data-state attribute, which the script
// sets to the phase names, and each log result cell by a result- class.
const char kPageHtml[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="tavorin-token" content="{{TOKEN}}">
<title>Tavorin station</title>
<link rel="stylesheet" href="/station.css">
<script src="/station.js" defer></script>
</head>
<body>
<header>
  <h1>Tavorin station</h1>
  <span id="connection" class="connection">connecting</span>
  <button id="fuse-all" type="button">Fuse all</button>
</header>
<div id="token-box" class="token-box" hidden>
  <label>Token <input id="token-input" type="password" autocomplete="off"></label>
  <button id="token-save" type="button">Use</button>
</div>
<div id="notices" class="notices"></div>
<section>
  <h2>Images</h2>
  <table id="images">
    <thead><tr><th>slot</th><th>file</th><th>format</th><th>bytes</th><th>sectors</th><th>where</th><th>SHA-256</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Cards <span id="auto" class="auto" hidden>auto</span></h2>
  <p id="no-cards" class="quiet">No card yet: put one in.</p>
  <div id="cards" class="cards"></div>
</section>
<section>
  <h2>Log <a id="csv" href="/api/log?format=csv" download>CSV</a> <a id="json" href="/api/log?format=json">JSON</a></h2>
  <table id="log">
    <thead><tr><th>#</th><th>time (UTC)</th><th>device</th><th>reader</th><th>size</th><th>serial / CID</th><th>result</th><th>seconds</th><th>message</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
</body>
</html>
)HTML";

// Tile borders follow data-state: writing and verifying are blue, done is green, refused and
// failed are red, and waiting keeps the grey default. The why block uses pre-line so that the
// reason and warnings, joined by newlines, show on separate lines.
const char kPageCss[] = R"CSS(
:root { --ok: #1b7f3b; --bad: #b3261e; --run: #1f5fbf; --line: #d0d4da; }
* { box-sizing: border-box; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d2127; background: #f6f7f9; }
header { display: flex; align-items: center; gap: 1em; padding: .6em 1.2em; background: #20262e; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; flex: 1; }
.connection { font-size: .85em; opacity: .8; }
section { padding: .4em 1.2em; }
h2 { font-size: 1.05em; margin: .8em 0 .4em; }
h2 a { font-size: .8em; font-weight: normal; margin-left: .6em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { border: 1px solid var(--line); padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #eef0f3; font-weight: 600; }
td.hash { font-family: ui-monospace, monospace; font-size: .85em; word-break: break-all; }
button { font: inherit; padding: .35em 1em; border-radius: 4px; border: 1px solid #888; background: #fff; cursor: pointer; }
button:disabled { opacity: .45; cursor: default; }
header button { background: #3b82f6; color: #fff; border-color: #3b82f6; }
.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: .8em; }
.card { background: #fff; border: 1px solid var(--line); border-left: 6px solid #999; border-radius: 4px; padding: .6em .8em; }
.card[data-state="writing"], .card[data-state="verifying"] { border-left-color: var(--run); }
.card[data-state="done"] { border-left-color: var(--ok); }
.card[data-state="refused"], .card[data-state="failed"] { border-left-color: var(--bad); }
.card .path { font-weight: 600; word-break: break-all; }
.card .meta { color: #555; font-size: .85em; word-break: break-all; }
.card .state { margin: .3em 0; font-weight: 600; }
.card[data-state="done"] .state { color: var(--ok); }
.card[data-state="refused"] .state, .card[data-state="failed"] .state { color: var(--bad); }
.card .why { font-size: .85em; color: var(--bad); word-break: break-word; white-space: pre-line; }
.card progress { width: 100%; height: 1.1em; }
.card .row { display: flex; justify-content: space-between; align-items: center; gap: .5em; margin-top: .3em; }
.card .speed { font-size: .85em; color: #555; }
.notices div { margin: .4em 1.2em; padding: .4em .6em; background: #fdecea; color: var(--bad); border-radius: 4px; }
.quiet { color: #666; }
.auto { font-size: .75em; background: #e7efff; color: var(--run); padding: 0 .4em; border-radius: 3px; }
.token-box { padding: .6em 1.2em; background: #fff7e0; }
td.result-done { color: var(--ok); font-weight: 600; }
td.result-failed, td.result-refused { color: var(--bad); font-weight: 600; }
)CSS";

// The token comes from the meta tag, else from a #token= fragment, which is stored in
// sessionStorage and removed from the address bar, else from sessionStorage. With a non-empty meta
// token the page counts as local and sends the token only in the X-Tavorin-Token header. Otherwise
// it is also appended as a query parameter, since EventSource and download links cannot set
// headers. A 401 shows the token box, and saving a token restarts everything. Each state event
// updates tiles keyed by card id, removes tiles whose ids are gone, and refetches the log only
// when the logged count changes.
const char kPageJs[] = R"JS('use strict';
// Every value from the station is shown through textContent: a file or
// device name is data, never markup.
(function () {
  const $ = (id) => document.getElementById(id);
  let token = document.querySelector('meta[name="tavorin-token"]').content;
  const fromHash = /(?:^#|&)token=([0-9A-Za-z._~-]+)/.exec(location.hash);
  if (fromHash) {
    token = fromHash[1];
    sessionStorage.setItem('tavorin-token', token);
    history.replaceState(null, '', location.pathname);
  }
  if (!token) token = sessionStorage.getItem('tavorin-token') || '';
  const local = document.querySelector('meta[name="tavorin-token"]').content !== '';

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function withToken(url) {
    return local ? url : url + (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
  }
  function getJson(url) {
    return fetch(withToken(url), { headers: { 'X-Tavorin-Token': token } }).then((r) => {
      if (r.status === 401) askToken();
      if (!r.ok) throw new Error(url + ': ' + r.status);
      return r.json();
    });
  }
  function post(url) {
    return fetch(url, { method: 'POST', headers: { 'X-Tavorin-Token': token } })
      .then((r) => r.json().then((body) => {
        if (r.status === 401) askToken();
        if (!r.ok) notice(body.error || ('the station answered ' + r.status));
      }))
      .catch((e) => notice('the station cannot be reached: ' + e.message));
  }
  function askToken() {
    $('token-box').hidden = false;
  }
  $('token-save').addEventListener('click', () => {
    token = $('token-input').value.trim();
    sessionStorage.setItem('tavorin-token', token);
    $('token-box').hidden = true;
    start();
  });

  const shownNotices = new Set();
  function notice(text) {
    const d = el('div', '', text);
    $('notices').appendChild(d);
    setTimeout(() => d.remove(), 15000);
  }

  function cell(row, text, className) {
    const td = el('td', className || '', text);
    row.appendChild(td);
    return td;
  }

  function showImages(data) {
    const body = $('images').tBodies[0];
    body.replaceChildren();
    for (const i of data.images) {
      const tr = el('tr');
      cell(tr, i.slot);
      cell(tr, i.file);
      cell(tr, i.format === 'plain' ? 'plain' : i.format + ' (' + i.file_bytes + ' bytes)');
      cell(tr, i.bytes);
      cell(tr, i.sectors);
      cell(tr, i.where);
      cell(tr, i.sha256, 'hash');
      body.appendChild(tr);
    }
  }

  function stateText(c) {
    switch (c.state) {
      case 'writing': return 'writing ' + c.percent + '%';
      case 'verifying': return 'verifying ' + c.percent + '%';
      case 'refused': return 'refused';
      case 'failed': return 'failed';
      case 'done': return 'done';
      default: return c.busy ? 'checking' : 'waiting';
    }
  }

  const tiles = new Map();
  function tileFor(c) {
    let t = tiles.get(c.id);
    if (t) return t;
    const root = el('div', 'card');
    root.dataset.cardId = c.id;
    const path = el('div', 'path');
    const meta = el('div', 'meta');
    const state = el('div', 'state');
    const bar = el('progress');
    bar.max = 100;
    const why = el('div', 'why');
    const row = el('div', 'row');
    const speed = el('span', 'speed');
    const button = el('button', 'fuse', 'Fuse');
    button.type = 'button';
    button.addEventListener('click', () => {
      button.disabled = true;
      post('/api/cards/' + encodeURIComponent(c.id) + '/fuse');
    });
    row.append(speed, button);
    root.append(path, meta, state, bar, why, row);
    t = { root, path, meta, state, bar, why, speed, button };
    tiles.set(c.id, t);
    $('cards').appendChild(root);
    return t;
  }

  function showCards(data) {
    const seen = new Set();
    for (const c of data.cards) {
      seen.add(c.id);
      const t = tileFor(c);
      t.root.dataset.state = c.state;
      t.root.dataset.path = c.path;
      t.path.textContent = c.path + (c.gone ? ' (taken out)' : '');
      const ids = [c.size, c.reader, c.serial && 'serial ' + c.serial, c.cid && 'CID ' + c.cid]
        .filter(Boolean).join(' \u00b7 ');
      t.meta.textContent = ids;
      t.state.textContent = stateText(c);
      t.bar.value = c.state === 'done' ? 100 : c.percent;
      t.why.textContent = [c.why || ''].concat(
        (c.warnings || []).map((w) => 'warning: ' + w)).filter(Boolean).join('\n');
      t.speed.textContent = c.speed_text || '';
      t.button.disabled = !c.can_fuse;
    }
    for (const [id, t] of tiles) {
      if (!seen.has(id)) {
        t.root.remove();
        tiles.delete(id);
      }
    }
    $('no-cards').hidden = data.cards.length > 0;
    $('auto').hidden = !data.auto;
    $('fuse-all').disabled = data.stopping ||
      !data.cards.some((c) => c.state === 'waiting' && c.can_fuse);
    for (const n of data.notices) {
      if (!shownNotices.has(n)) {
        shownNotices.add(n);
        notice(n);
      }
    }
    if (data.stopping) $('connection').textContent = 'stopping: no new fuses';
  }

  function showLog(entries) {
    const body = $('log').tBodies[0];
    body.replaceChildren();
    for (const e of entries.slice().reverse()) {
      const tr = el('tr');
      tr.dataset.result = e.result;
      cell(tr, e.id);
      cell(tr, e.time);
      cell(tr, e.device);
      cell(tr, e.reader);
      cell(tr, e.card_sectors + ' sectors');
      cell(tr, [e.serial, e.cid].filter(Boolean).join(' / '));
      cell(tr, e.result, 'result-' + e.result);
      cell(tr, e.seconds.toFixed(1));
      cell(tr, e.message);
      body.appendChild(tr);
    }
  }

  let logCount = -1;
  function refreshLog() {
    return getJson('/api/log?format=json').then((entries) => {
      logCount = entries.length;
      showLog(entries);
    });
  }

  let source = null;
  let loggedBefore = 0;
  function start() {
    $('csv').href = withToken('/api/log?format=csv');
    $('json').href = withToken('/api/log?format=json');
    getJson('/api/images').then(showImages).catch(() => {});
    refreshLog().catch(() => {});
    if (source) source.close();
    source = new EventSource(withToken('/api/events'));
    source.addEventListener('open', () => { $('connection').textContent = 'live'; });
    source.addEventListener('error', () => { $('connection').textContent = 'reconnecting'; });
    source.addEventListener('state', (ev) => {
      const data = JSON.parse(ev.data);
      showCards(data);
      // Every run that ended is a new log row.
      if (data.logged !== loggedBefore) {
        loggedBefore = data.logged;
        refreshLog().catch(() => {});
      }
    });
  }

  $('fuse-all').addEventListener('click', () => post('/api/fuse-all'));
  start();
})();
)JS";

} // namespace tavorin
