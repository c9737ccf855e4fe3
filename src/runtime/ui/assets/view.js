// The twin's browser view. Everything it shows comes from the control plane
// and the activity stream; every value is put on the page as text, never as
// markup.
'use strict';
(() => {
  const MAX_ROWS = 500;       // activity rows kept on the page
  const MAX_POINTS = 300;     // requests in the latency plot
  const MAX_RECORDS = 200;    // rows shown per register
  const MIN_REFRESH_MS = 1000;
  const TICK_MS = 3000;
  const RECONNECT_MS = 1000;

  const $ = (id) => document.getElementById(id);

  // An element with attributes and children; strings become text nodes.
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else if (k === 'onclick') e.addEventListener('click', v);
      else e.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
    return e;
  }

  function setResult(id, text, bad) {
    const p = $(id);
    p.textContent = text;
    p.className = 'result' + (bad ? ' bad' : text ? ' ok' : '');
  }

  // One control-plane call: the decoded reply, or an Error carrying the
  // status and the twin's own message.
  async function call(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let value = null;
    if (text) {
      try { value = JSON.parse(text); } catch (_) { value = text.trim(); }
    }
    if (!res.ok) {
      const msg = value && typeof value === 'object' && 'message' in value ? value.message : value;
      throw new Error(res.status + (msg ? ': ' + msg : ''));
    }
    return value;
  }

  // One button's call: what came of it in its panel's result line, then the
  // parts it may have changed loaded again.
  async function act(resultId, request, describe, ...parts) {
    try {
      setResult(resultId, describe(await request()));
    } catch (err) {
      setResult(resultId, err.message, true);
    }
    refresh(...parts);
  }

  // ---- refreshes: each part is fetched again when something changed it, at
  // most once a second in all.
  const loaders = {};
  const dirty = new Set();
  let refreshTimer = null;
  let lastRefresh = 0;

  function refresh(...parts) {
    for (const p of parts) dirty.add(p);
    if (refreshTimer !== null) return;
    const wait = Math.max(0, lastRefresh + MIN_REFRESH_MS - Date.now());
    refreshTimer = setTimeout(runRefresh, wait);
  }

  async function runRefresh() {
    // A hidden tab asks nothing; it catches up when shown again.
    if (document.hidden) {
      refreshTimer = null;
      return;
    }
    lastRefresh = Date.now();
    const parts = [...dirty];
    dirty.clear();
    await Promise.all(parts.map((p) => loaders[p]().then(() => showLoaded(p), (err) => showLoadError(p, err))));
    refreshTimer = null;
    if (dirty.size > 0) refresh();
  }

  const LOAD_RESULT = { world: 'world-result', scenarios: 'scenario-result', network: 'network-result', ws: 'ws-result' };
  const LOAD_FAILED = 'could not load: ';

  function showLoadError(part, err) {
    if (LOAD_RESULT[part]) setResult(LOAD_RESULT[part], LOAD_FAILED + err.message, true);
  }

  // A load that works again takes its failure away (and leaves the result
  // of an action alone).
  function showLoaded(part) {
    const where = LOAD_RESULT[part];
    if (where && $(where).textContent.startsWith(LOAD_FAILED)) setResult(where, '');
  }

  // ---- header
  let versionShown = false;
  loaders.header = async () => {
    if (!versionShown) {
      const v = await call('GET', '/_tamsel/version');
      $('product').textContent = v.product;
      $('version').textContent = v.version;
      $('world').textContent = v.world;
      document.title = v.product + ' — ' + v.world;
      versionShown = true;
    }
    const r = await call('GET', '/_tamsel/registers');
    $('clock').textContent = r.now;
  };

  // ---- activity
  const activity = $('activity');
  const activityBody = activity.tBodies[0];
  let paused = false;
  let held = [];

  function classOf(ev) {
    if (ev.kind === 'request') {
      const m = ev.data && ev.data.method;
      return m === 'GET' || m === 'HEAD' || m === 'OPTIONS' ? 'reads' : 'writes';
    }
    return ev.kind === 'effect' ? 'effects' : 'control';
  }

  function clockOf(at) {
    const m = /T(\d\d:\d\d:\d\d(?:\.\d{1,3})?)/.exec(at || '');
    return m ? m[1] : String(at || '');
  }

  function compact(value) {
    return value === null || value === undefined ? '' : JSON.stringify(value);
  }

  function activityRow(ev) {
    const d = ev.data || {};
    const cls = classOf(ev);
    let method = '', path = '', status = '', ms = '', statusClass = '';
    if (ev.kind === 'request') {
      method = d.method;
      path = d.path;
      status = d.status;
      ms = d.duration_ms;
      statusClass = 's' + String(d.status).charAt(0);
    } else if (ev.kind === 'control') {
      method = d.op;
      path = compact(d.detail);
    } else {
      method = d.effect;
      path = [d.type, d.owner ? 'owner=' + d.owner : '', compact(d.payload)].filter(Boolean).join(' ');
    }
    const row = el('tr', { class: 'c-' + cls, 'data-seq': ev.seq },
      el('td', { class: 'mono', title: ev.at }, clockOf(ev.at)),
      el('td', null, ev.kind),
      el('td', null, method),
      el('td', { class: 'path', title: path }, path),
      el('td', { class: statusClass }, status),
      el('td', null, ms));
    return row;
  }

  function showRow(ev) {
    activityBody.prepend(activityRow(ev));
    while (activityBody.rows.length > MAX_ROWS) activityBody.lastChild.remove();
  }

  function accept(ev) {
    if (ev.kind === 'request') addPoint(ev);
    if (paused) {
      held.push(ev);
      $('held').textContent = held.length + ' new held';
    } else {
      showRow(ev);
    }
    if (ev.kind === 'control') refresh('header', 'world', 'scenarios', 'network', 'ws');
    else if (classOf(ev) === 'writes' || ev.kind === 'effect') refresh('header', 'world');
    else refresh('header');
  }

  $('pause').addEventListener('click', () => {
    paused = !paused;
    $('pause').textContent = paused ? 'Resume' : 'Pause';
    if (!paused) {
      for (const ev of held) showRow(ev);
      held = [];
      $('held').textContent = '';
    }
  });

  for (const box of document.querySelectorAll('input[data-class]')) {
    box.addEventListener('change', () => activity.classList.toggle('hide-' + box.dataset.class, !box.checked));
  }

  // The stream starts from the first retained event. After a lost
  // connection the view starts over from the log: the twin may be another
  // one on the same address, whose events are numbered from 1 again.
  function connect() {
    const stream = new EventSource('/_tamsel/events?since=0');
    const onEvent = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch (_) { return; }
      accept(ev);
    };
    for (const kind of ['request', 'control', 'effect']) stream.addEventListener(kind, onEvent);
    stream.onopen = () => {
      activityBody.replaceChildren();
      held = [];
      $('held').textContent = '';
      points.length = 0;
      requestAnimationFrame(drawPlot);
      versionShown = false;
      $('stream').textContent = 'live';
      $('stream').className = 'ok';
      refresh('header', 'world', 'scenarios', 'network', 'ws');
    };
    stream.onerror = () => {
      stream.close();
      $('stream').textContent = 'reconnecting…';
      $('stream').className = 'bad';
      setTimeout(connect, RECONNECT_MS);
    };
  }

  // ---- latency plot
  const points = [];
  let drawPending = false;
  const SVG = 'http://www.w3.org/2000/svg';

  function svg(tag, attrs, text) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function addPoint(ev) {
    const d = ev.data || {};
    points.push({ ms: Number(d.duration_ms) || 0, status: Number(d.status) || 0,
      label: d.method + ' ' + d.path + ' → ' + d.status + ' (' + d.duration_ms + ' ms)' });
    if (points.length > MAX_POINTS) points.shift();
    if (!drawPending) {
      drawPending = true;
      requestAnimationFrame(drawPlot);
    }
  }

  function niceCeil(v) {
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
    return 10 * p;
  }

  function quantile(sorted, q) {
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0;
  }

  function drawPlot() {
    drawPending = false;
    const plot = $('latency');
    const w = Math.max(200, plot.clientWidth || 600), h = 200, left = 56, bottom = 16, top = 10;
    plot.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
    const maxMs = niceCeil(Math.max(10, ...points.map((p) => p.ms)));
    const y = (ms) => h - bottom - (ms / maxMs) * (h - bottom - top);
    const parts = [];
    for (const tick of [0, maxMs / 2, maxMs]) {
      parts.push(svg('line', { class: 'axis', x1: left, x2: w, y1: y(tick), y2: y(tick) }));
      parts.push(svg('text', { x: left - 6, y: y(tick) + 4, 'text-anchor': 'end' }, tick + ' ms'));
    }
    parts.push(svg('text', { x: left, y: h - 2 }, 'older'));
    parts.push(svg('text', { x: w, y: h - 2, 'text-anchor': 'end' }, 'newest'));
    // The newest at the right edge; a few points spread over the width.
    const step = (w - left - 16) / Math.max(1, points.length - 1);
    const start = w - 8 - (points.length - 1) * step;
    points.forEach((p, i) => {
      const c = svg('circle', { cx: start + i * step, cy: y(p.ms), r: 3, class: 's' + String(p.status).charAt(0) });
      c.append(svg('title', {}, p.label));
      parts.push(c);
    });
    plot.replaceChildren(...parts);
    const sorted = points.map((p) => p.ms).sort((a, b) => a - b);
    $('latency-summary').textContent = sorted.length
      ? sorted.length + ' requests · p50 ' + quantile(sorted, 0.5) + ' ms · p95 ' + quantile(sorted, 0.95) +
        ' ms · max ' + sorted[sorted.length - 1] + ' ms'
      : 'no requests yet';
  }

  // ---- world
  const closedRegisters = new Set();
  const openRecords = new Set();   // "register\u0000key"

  function isScalar(v) {
    return typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean';
  }

  function registerTable(reg, records) {
    const keys = Object.keys(records);
    const shown = keys.slice(0, MAX_RECORDS);
    const columns = [];
    const seen = new Set();
    let needKey = false;
    for (const k of shown) {
      const r = records[k];
      if (!r || typeof r !== 'object' || Array.isArray(r) || typeof r.id !== 'string') needKey = true;
      if (!r || typeof r !== 'object' || Array.isArray(r)) continue;
      for (const [f, v] of Object.entries(r)) {
        if (f !== 'id' && isScalar(v) && !seen.has(f)) { seen.add(f); columns.push(f); }
      }
    }
    const hasId = shown.some((k) => records[k] && typeof records[k].id === 'string');
    const head = [...(needKey ? ['key'] : []), ...(hasId ? ['id'] : []), ...columns];
    const tbody = el('tbody');
    for (const k of shown) {
      const r = records[k];
      const obj = r && typeof r === 'object' && !Array.isArray(r) ? r : {};
      const cells = head.map((f) => {
        const v = f === 'key' && needKey ? k : obj[f];
        return el('td', null, isScalar(v) ? String(v) : '');
      });
      const row = el('tr', { class: 'record' }, ...cells);
      const id = reg + '\u0000' + k;
      const detail = el('tr', { class: 'detail' }, el('td', { colspan: head.length }, el('pre', { class: 'json' }, JSON.stringify(r, null, 2))));
      const setOpen = (open) => {
        row.classList.toggle('open', open);
        row.setAttribute('aria-expanded', String(open));
        detail.hidden = !open;
      };
      setOpen(openRecords.has(id));
      const toggle = () => {
        const open = !openRecords.has(id);
        if (open) openRecords.add(id); else openRecords.delete(id);
        setOpen(open);
      };
      row.tabIndex = 0;
      row.addEventListener('click', toggle);
      row.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        toggle();
      });
      tbody.append(row, detail);
    }
    const count = keys.length === shown.length ? keys.length + ' records'
      : 'first ' + shown.length + ' of ' + keys.length + ' records';
    const table = el('table', { 'data-register': reg },
      el('thead', null, el('tr', null, ...head.map((f) => el('th', null, f)))), tbody);
    const details = el('details', { 'data-register': reg },
      el('summary', null, reg + ' ', el('span', { class: 'dim' }, count)),
      el('div', { class: 'registers-scroll' }, table));
    details.open = !closedRegisters.has(reg);
    details.addEventListener('toggle', () => {
      if (details.open) closedRegisters.delete(reg); else closedRegisters.add(reg);
    });
    return details;
  }

  // The world is read whole, under the twin's world lock: a large one is read
  // less often, so that a tab left open takes no more than a small share of
  // the twin's time.
  let worldDueAt = 0;
  let worldTimer = null;

  loaders.world = async () => {
    const wait = worldDueAt - Date.now();
    if (wait > 0) {
      if (worldTimer === null) worldTimer = setTimeout(() => { worldTimer = null; refresh('world'); }, wait);
      return;
    }
    const started = performance.now();
    const w = await call('GET', '/_tamsel/inspect');
    worldDueAt = Date.now() + Math.max(MIN_REFRESH_MS, 20 * (performance.now() - started));
    $('actor').textContent = 'records as actor ' + w.actor + ' sees them';
    const regs = Object.keys(w.registers).sort();
    $('registers').replaceChildren(...regs.map((r) => registerTable(r, w.registers[r] || {})));
  };

  // ---- scenarios
  loaders.scenarios = async () => {
    const s = await call('GET', '/_tamsel/scenarios');
    const active = s.active ? s.active.name : '';
    $('scenarios').replaceChildren(...s.scenarios.map((sc) => el('li',
      { class: sc.name === active ? 'active' : '', 'data-scenario': sc.name },
      el('span', { class: 'name' }, sc.name),
      el('span', { class: 'summary' }, (sc.summary || sc.capability) + (sc.frames ? ' · ' + sc.frames + ' frames' : '')),
      el('button', { type: 'button', onclick: () => applyScenario(sc.name) }, 'Apply'))));
  };

  function applyScenario(name) {
    return act('scenario-result', () => call('POST', '/_tamsel/scenario', { name }), (r) => 'applied ' + r.name,
      'header', 'world', 'scenarios', 'network');
  }

  $('reset').addEventListener('click', () => act('scenario-result', () => call('POST', '/_tamsel/reset'),
    () => 'world reset', 'header', 'world', 'scenarios', 'network'));

  // ---- network
  function showNetwork(n) {
    $('shaping-switch').checked = n.enabled;
    $('profile').textContent = n.profile ? JSON.stringify(n.profile, null, 2) : 'no profile installed';
    $('shaping').textContent = n.enabled ? 'on' : 'off';
    $('shaping').className = n.enabled ? 'ok' : '';
    $('digest').textContent = n.profile_digest || 'none';
  }

  loaders.network = async () => showNetwork(await call('GET', '/_tamsel/network'));

  // The reply is the network's new state; a refusal leaves the switch as
  // the twin has it, which the refresh shows.
  function postNetwork(body) {
    return act('network-result', () => call('POST', '/_tamsel/network', body), (n) => {
      showNetwork(n);
      return '';
    }, 'network');
  }

  $('shaping-switch').addEventListener('change', (e) => postNetwork({ enabled: e.target.checked }));

  // The text goes to the twin as it was typed, so that its own reader
  // judges it and its message is the one shown.
  $('install').addEventListener('click', () => {
    const text = $('profile-input').value;
    postNetwork('{"profile":' + text + '\n' + ($('profile-enable').checked ? ',"enabled":true}' : '}'));
  });

  // ---- WebSocket connections
  loaders.ws = async () => {
    const r = await call('GET', '/_tamsel/ws');
    const rows = r.connections.map((c) => el('tr', { 'data-connection': c.id },
      el('td', null, c.id), el('td', null, c.remote), el('td', null, c.actor),
      el('td', null, c.subscriptions), el('td', { class: 'mono' }, c.opened_at),
      el('td', null, el('button', { type: 'button', onclick: () => drop(c.id) }, 'Drop'))));
    if (rows.length === 0) rows.push(el('tr', null, el('td', { colspan: 6, class: 'dim' }, 'no open connections')));
    $('ws').tBodies[0].replaceChildren(...rows);
  };

  function drop(id) {
    return act('ws-result', () => call('POST', '/_tamsel/ws-drop', { id }), (r) => 'dropped ' + r.dropped, 'ws');
  }

  drawPlot();
  connect();
  refresh('header', 'world', 'scenarios', 'network', 'ws');
  setInterval(() => refresh('header', 'ws'), TICK_MS);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refresh('header', 'world', 'scenarios', 'network', 'ws');
  });
  window.addEventListener('resize', () => requestAnimationFrame(drawPlot));
})();
