// The console in a real browser: Debian's chromium driven by playwright-core,
// against the real ruvuvaro-server, seeded through the agents' own API the
// way the agent speaks it (register, heartbeat, detection over HTTP).
//
// node --test console.test.mjs, with RUVUVARO_SERVER_EXE (the built server),
// CONSOLE_WORK_DIR (scratch space) and CONSOLE_SHOTS_DIR (one screenshot of
// each page, for a person to look at).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const serverExe = process.env.RUVUVARO_SERVER_EXE;
const agentExe = process.env.RUVUVARO_AGENT_EXE;  // the built agent, for the tests that need a real one
const work = fs.mkdtempSync(path.join(process.env.CONSOLE_WORK_DIR || '/var/tmp', 'console-'));
const shots = process.env.CONSOLE_SHOTS_DIR || path.join(work, 'shots');
const data = path.join(work, 'data');
const faketimeLib = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';
const XSS = '<img src=x onerror=alert(1)>';
const FLEET = 1500;

let server;     // { proc, agentUrl, consoleUrl }
let browser;
const agents = new Map();  // hostname -> { install_id, token }
const dialogs = [];

function admin(args, input) {
  const r = spawnSync(serverExe, [...args, '--data', data], { input, encoding: 'utf8' });
  assert.equal(r.status, 0, `${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Starts `serve`; resolves once both listeners are up.
function startServer(env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(serverExe, ['serve', '--data', data, '--listen', '127.0.0.1:0', '--console-listen',
      '127.0.0.1:0', '--open-enrolment', '--enrol-rate', '0', '--flush-interval', '1'],
    { env: { ...process.env, ...env } });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`server did not start: ${err}`)), 20000);
    proc.stderr.on('data', (chunk) => {
      err += chunk;
      const agent = /\] listening on (\S+)/.exec(err), console_ = /console listening on (\S+)/.exec(err);
      if (agent && console_) {
        clearTimeout(timer);
        resolve({ proc, agentUrl: agent[1], consoleUrl: console_[1], log: () => err });
      }
    });
    proc.on('exit', (code) => reject(new Error(`server exited ${code}: ${err}`)));
  });
}

function stopServer() {
  return new Promise((resolve) => {
    if (!server || server.proc.exitCode !== null) return resolve();
    server.proc.removeAllListeners('exit');
    server.proc.on('exit', (code) => resolve(code));
    server.proc.kill('SIGTERM');
  });
}

// A post to the agents' port as an agent makes it: one connection each
// (`agent: false`), so that a kept-alive connection the server closes when
// idle is never reused at the moment it goes (a busy machine delays the
// client's own idle timer past the server's).
function agentPost(what, body) {
  const url = new URL(`${server.agentUrl}/api/${what}`);
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) },
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => {
        try {
          assert.equal(res.statusCode, 200, data);
          resolve(JSON.parse(data));
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on('error', reject);
    req.end(text);
  });
}

async function enrol(hostname, version) {
  const r = await agentPost('register', { hostname, version, platform: 'linux-x86_64' });
  agents.set(hostname, { install_id: r.install_id, token: r.token });
  return heartbeat(hostname, version);
}

function heartbeat(hostname, version = '1.14.0') {
  const a = agents.get(hostname);
  return agentPost('heartbeat', {
    install_id: a.install_id, token: a.token, hostname, version, platform: 'linux-x86_64',
    sigs_version: 3, scanned: 1000, detected: 0, last_quick: '2024-05-01T10:00:00Z', last_full: '', reports_dropped: 0,
  });
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
  const page = await context.newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  return page;
}

async function login(page, name, password) {
  await page.goto(`${server.consoleUrl}/login`);
  await page.fill('input[name=name]', name);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

// Signs in with a form post whose connection comes from the loopback
// address `from`, as a browser on another machine would; the reply's status.
function loginFrom(from, name, password) {
  const url = new URL(`${server.consoleUrl}/login`);
  const body = new URLSearchParams({ name, password }).toString();
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', localAddress: from,
      headers: { Origin: server.consoleUrl, 'Content-Type': 'application/x-www-form-urlencoded',
        'Content-Length': Buffer.byteLength(body) },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end(body);
  });
}

// A picture of the page for people to look at; nothing is asserted on it,
// so a capture the browser never finishes (headless Chromium now and then
// waits for a frame of an emulated phone that it never draws) is noted and
// the test goes on.
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  try {
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: false, timeout: 10000 });
  } catch (e) {
    console.log(`# no screenshot ${name}: ${e.message.split('\n')[0]}`);
  }
}

// Posts a form the page does not offer, with the page's own CSRF token, as
// a user who writes it by hand would; the reply.
async function forgePost(page, action, fields) {
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(action)),
    page.evaluate(([to, pairs]) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = to;
      for (const [k, v] of [...pairs, ['csrf', document.querySelector('input[name=csrf]').value]]) {
        const input = document.createElement('input');
        input.name = k;
        input.value = v;
        form.append(input);
      }
      document.body.append(form);
      form.submit();
    }, [action, fields]),
  ]);
  return reply;
}

// The cells of the hosts table, row by row, as the page shows them.
function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) => rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())));
}

before(async () => {
  admin(['user', 'add', 'ada', '--role', 'admin'], 'ada-secret-password\n');
  admin(['user', 'add', 'vera', '--role', 'viewer'], 'vera-secret-password\n');
  admin(['group', 'add', 'strict', '--realtime', 'off', '--scan-hours', '1']);
  server = await startServer();
  // The fleet: 1,500 hosts, a third on an older agent, some with detections,
  // one whose name is markup and one to move.
  const names = Array.from({ length: FLEET }, (_, i) => `node-${String(i + 1).padStart(4, '0')}`);
  for (let i = 0; i < names.length; i += 25) {
    await Promise.all(names.slice(i, i + 25).map((n, k) => enrol(n, (i + k) % 3 === 0 ? '1.13.0' : '1.14.0')));
  }
  await enrol(XSS, '1.14.0');
  await enrol('mover', '1.14.0');
  for (const [host, threat, p] of [['node-0001', 'EICAR-Test-File', '/tmp/eicar.com'],
    ['node-0002', 'EICAR-Test-File', '/home/u/Downloads/eicar.txt'], ['node-0003', 'Linux.Miner.XMRig', '/var/tmp/.x/xmrig'],
    [XSS, `${XSS}-threat`, `/tmp/${XSS}`]]) {
    const a = agents.get(host);
    await agentPost('detection', { install_id: a.install_id, token: a.token, threat, path: p, action: 'quarantined' });
  }
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  // Heartbeats are written behind within a second here.
  await new Promise((r) => setTimeout(r, 2500));
});

after(async () => {
  if (browser) await browser.close();
  await stopServer();
  fs.rmSync(data, { recursive: true, force: true });
});

test('login and logout', async () => {
  const page = await newPage();
  await page.goto(server.consoleUrl);
  assert.match(page.url(), /\/login$/);
  await shot(page, 'login');
  await login(page, 'ada', 'not-the-password');
  assert.match(await page.textContent('.flash.error'), /Wrong name or password/);
  await login(page, 'ada', 'ada-secret-password');
  assert.equal(await page.textContent('h1'), 'Dashboard');
  assert.match(await page.textContent('header .who'), /ada\s+admin/);
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'ruvuvaro_session');
  assert.ok(session.httpOnly);
  assert.equal(session.sameSite, 'Strict');
  await shot(page, 'dashboard');
  await Promise.all([page.waitForURL(/\/login$/), page.click('header .who button')]);
  await page.goto(`${server.consoleUrl}/hosts`);
  assert.match(page.url(), /\/login$/);
  await page.context().close();
});

test('a form without its CSRF token is refused, and a viewer cannot change a policy', async () => {
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/groups`);
  await shot(page, 'groups');
  // The admin's own form, same origin and a live session, without its token.
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/groups/set')),
    page.evaluate(() => {
      const form = document.querySelector('form[action="/groups/set"]');
      form.querySelector('input[name=csrf]').remove();
      form.requestSubmit();
    }),
  ]);
  assert.equal(refused.status(), 403);
  await page.waitForURL(/\/groups\/set$/);
  assert.match(await page.textContent('.flash.error'), /security token is missing/);
  await page.context().close();

  const viewer = await newPage();
  await login(viewer, 'vera', 'vera-secret-password');
  await viewer.goto(`${server.consoleUrl}/groups`);
  assert.equal(await viewer.locator('form[action="/groups/set"]').count(), 0, 'a viewer sees no policy form');
  // A viewer who writes the form, with a valid token of their own, is refused.
  const forged = await forgePost(viewer, '/groups/set', [['name', 'strict'], ['realtime', 'on'], ['scan_hours', '7']]);
  assert.equal(forged.status(), 403);
  await viewer.waitForURL(/\/groups\/set$/);
  await viewer.goto(`${server.consoleUrl}/groups`);
  const strict = (await tableRows(viewer, '#groups')).find((r) => r[0] === 'strict');
  assert.deepEqual(strict.slice(1, 3), ['off', '1'], 'the policy is unchanged');
  const hb = await heartbeat('node-0005');
  assert.equal(hb.policy_scan_hours, 6);
  await viewer.context().close();
});

test('a host named as markup renders as text and no script runs', async () => {
  const page = await newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await login(page, 'ada', 'ada-secret-password');
  for (const url of [`/hosts?q=${encodeURIComponent('onerror')}`, '/detections', '/']) {
    await page.goto(server.consoleUrl + url);
  }
  // The dashboard: its latest detections name the host as text, and its
  // trends are drawn without a script, a bar a day with the day's count.
  assert.ok((await page.textContent('#latest')).includes(XSS));
  // Each of its parts lands in its own cell, as text.
  const latest = (await tableRows(page, '#latest')).find((r) => r[1] === XSS);
  assert.deepEqual(latest?.slice(2, 4), [`${XSS}-threat`, `/tmp/${XSS}`]);
  assert.equal(await page.locator(`#latest a:text-is("${XSS}")`).count(), 1, 'the host is named by its link');
  assert.equal(await page.locator('main img').count(), 0, 'no element was made from the name');
  assert.equal(await page.locator('figure.chart').count(), 2);
  assert.equal(await page.locator('figure.chart').first().locator('rect').count(), 30);
  const today = new Date().toISOString().slice(0, 10);
  const last = await page.locator('figure.chart').first().locator('rect title').last().textContent();
  assert.match(last, new RegExp(`^${today}: [1-9][0-9]* detections$`));
  await page.goto(`${server.consoleUrl}/hosts?q=onerror`);
  const rows = await tableRows(page, '#hosts');
  assert.equal(rows.length, 1);
  assert.equal(rows[0][2], XSS);
  assert.equal(await page.locator('main img').count(), 0, 'no element was made from the name');
  await page.click(`td.host a`);
  assert.equal(await page.textContent('h1'), XSS);
  await shot(page, 'host');
  await page.goto(`${server.consoleUrl}/detections`);
  assert.ok((await page.textContent('#detections')).includes(`/tmp/${XSS}`));
  await shot(page, 'detections');
  assert.deepEqual(dialogs, [], 'no alert() ran');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a bulk move changes the policy the next heartbeat returns', async () => {
  let hb = await heartbeat('mover');
  assert.equal(hb.policy_realtime, true);
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/hosts?q=mover`);
  await page.check('#hosts input[name=id]');
  await page.selectOption('select[name=to_group]', 'strict');
  await Promise.all([page.waitForLoadState('load'), page.click('button[value=move]')]);
  assert.match(await page.textContent('.flash'), /1 host moved to strict/);
  hb = await heartbeat('mover');
  assert.equal(hb.policy_realtime, false);
  assert.equal(hb.policy_scan_hours, 1);
  // "All matching the filter" reaches hosts on other pages too.
  await page.goto(`${server.consoleUrl}/hosts?q=node-14&per=10`);
  await page.selectOption('select[name=scope]', 'all');
  await page.selectOption('select[name=to_group]', 'strict');
  await Promise.all([page.waitForLoadState('load'), page.click('button[value=move]')]);
  assert.match(await page.textContent('.flash'), /100 hosts moved to strict/);
  // A link cannot put words of its own in the status line.
  await page.goto(`${server.consoleUrl}/hosts?done=${encodeURIComponent('Session expired: sign in at evil.example')}`);
  assert.equal(await page.$('.flash'), null);
  assert.equal((await heartbeat('node-1499')).policy_scan_hours, 1);
  await page.goto(`${server.consoleUrl}/audit`);
  assert.match(await page.textContent('#audit'), /hosts\.move.*100 of 100 hosts \(all matching the filter\) to strict/);
  // Changes made with the server's commands are there too, by the command line and its user.
  const made = (await tableRows(page, '#audit')).find((r) => r[3] === 'group.add');
  assert.match(made[1], /^cli:\S+$/);
  assert.equal(made[4], 'strict realtime=off scan_hours=1');
  await shot(page, 'audit');
  await page.context().close();
});

test('the CSV export equals the filtered rows', async () => {
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/hosts?q=node-00&version=1.13.0&per=100`);
  const rows = await tableRows(page, '#hosts');
  assert.equal(rows.length, 33);
  const href = await page.getAttribute('a[href^="/hosts.csv"]', 'href');
  const r = await page.request.get(server.consoleUrl + href);
  assert.equal(r.status(), 200);
  const lines = (await r.text()).trim().split('\r\n');
  assert.equal(lines[0].split(',')[1], 'hostname');
  const csv = lines.slice(1).map((l) => l.split(','));
  assert.deepEqual(csv.map((c) => [c[1], c[2], c[3], c[4], c[5]]),
    rows.map((c) => [c[2], c[3], c[4], c[5], c[6]]));
  await page.context().close();
});

test('pagination reaches row 1,001 of 1,500 hosts', async () => {
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/hosts?q=node-`);
  assert.match(await page.textContent('#count'), /^1,500 hosts match; rows 1–50\./);
  await shot(page, 'hosts');
  const seen = new Set();
  for (let i = 0; i < 20; ++i) {
    for (const r of await tableRows(page, '#hosts')) seen.add(r[2]);
    await Promise.all([page.waitForLoadState('load'), page.click('a[rel=next]')]);
  }
  assert.match(await page.textContent('#count'), /^1,500 hosts match; rows 1,001–1,050\./);
  const first = (await tableRows(page, '#hosts'))[0];
  assert.equal(first[1], '1,001');
  assert.equal(seen.size, 1000, 'no host twice on the pages before');
  assert.ok(!seen.has(first[2]));
  await page.context().close();
});

test('every other page renders tidily', async () => {
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/enrolment`);
  await page.selectOption('select[name=group]', 'strict');
  await Promise.all([page.waitForLoadState('load'), page.click('form[action="/enrolment/add"] button')]);
  assert.match(await page.textContent('#enrol-url'), /\/e\/[A-Za-z0-9_-]{22}$/);
  await page.goto(`${server.consoleUrl}/enrolment`);
  await shot(page, 'enrolment');
  await page.goto(`${server.consoleUrl}/users`);
  await page.fill('form[action="/tokens/add"] input[name=name]', 'inventory sync');
  await Promise.all([page.waitForLoadState('load'), page.click('form[action="/tokens/add"] button')]);
  const token = (await page.textContent('#token')).trim();
  const api = await fetch(`${server.consoleUrl}/api/v1/hosts?q=mover`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal((await api.json()).hosts[0].group, 'strict');
  await page.goto(`${server.consoleUrl}/users`);
  await shot(page, 'users');
  await page.goto(`${server.consoleUrl}/updates`);
  await shot(page, 'updates');
  await page.context().close();
});

test('on a phone (360 px) every page is reached by its navigation and fits the screen', async () => {
  const context = await browser.newContext({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await login(page, 'ada', 'ada-secret-password');
  assert.equal(await page.textContent('h1'), 'Dashboard');
  const links = await page.$$eval('header.top nav a', (as) => as.map((a) => ({ href: a.getAttribute('href'), text: a.textContent })));
  assert.ok(links.length >= 6, JSON.stringify(links));
  for (const { href, text } of links) {
    // Clicked as a finger would: the link is on the screen, below its top.
    const link = page.locator(`header.top nav a[href="${href}"]`);
    const box = await link.boundingBox();
    assert.ok(box && box.y >= 0 && box.x >= 0 && box.x + box.width <= 360, `${text}: ${JSON.stringify(box)}`);
    await Promise.all([page.waitForURL((u) => u.pathname === href), link.tap()]);
    await shot(page, `phone${href.replace(/\//g, '-')}`);
    // The page never scrolls sideways; a wide table scrolls inside its box.
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      screen: window.innerWidth,
      wider: [...document.querySelectorAll('main *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 &&
        !e.closest('table')).map((e) => e.tagName + '.' + e.className),
    }));
    assert.ok(widths.page <= widths.screen, `${href}: page ${widths.page} px wide on a ${widths.screen} px screen`);
    assert.deepEqual(widths.wider, [], `${href}: wider than the screen`);
  }
  // A path breaks at its slashes (or a hyphen or blank of a name), not every
  // few characters: every line of the cell but the last ends with one.
  const longPath = '/srv/uploads/customer-data/2024/quarterly-reports/archive/a-rather-long-file-name.pdf.sh';
  const a = agents.get('node-0004');
  await agentPost('detection', { install_id: a.install_id, token: a.token, threat: 'Heuristic.DoubleExtension',
    path: longPath, action: 'left in place' });
  await page.goto(`${server.consoleUrl}/detections`);
  const lines = await page.$$eval('#detections td.path', (cells) => cells.map((td) => {
    // The line of each character, through the cell's text nodes.
    const range = document.createRange();
    const ends = [];
    let lastTop = null;
    const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
    let prev = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.length; i++) {
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const top = Math.round(range.getBoundingClientRect().top);
        if (lastTop !== null && top > lastTop) ends.push(prev);
        lastTop = top;
        prev = n.data[i];
      }
    }
    return { text: td.textContent, ends };
  }));
  const long = lines.find((l) => l.text === longPath);
  assert.ok(long && long.ends.length >= 2, JSON.stringify(lines));
  for (const l of lines) for (const end of l.ends) assert.ok('/- '.includes(end), `${l.text} breaks after "${end}"`);
  await context.close();
});

test('wrong passwords lock out the address they came from, and user unlock lifts a lock', async () => {
  // Five wrong passwords for the administrator from another address lock
  // that address out ...
  for (let i = 0; i < 5; i++) assert.equal(await loginFrom('127.0.0.2', 'ada', `guess-${i}`), 401);
  assert.equal(await loginFrom('127.0.0.2', 'ada', 'ada-secret-password'), 429);
  // ... and only that one: the administrator signs in from here.
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  assert.equal(await page.textContent('h1'), 'Dashboard');
  await page.context().close();
  // Locked out here too, the administrator is let in by `user unlock`.
  const here = await newPage();
  for (let i = 0; i < 5; i++) {
    await login(here, 'ada', `guess-${i}`);
    assert.match(await here.textContent('.flash.error'), /Wrong name or password/);
  }
  await login(here, 'ada', 'ada-secret-password');
  assert.match(await here.textContent('.flash.error'), /Too many failed sign-ins/);
  assert.match(admin(['user', 'unlock', 'ada']), /user ada unlocked/);
  await login(here, 'ada', 'ada-secret-password');
  assert.equal(await here.textContent('h1'), 'Dashboard');
  await here.goto(`${server.consoleUrl}/audit`);
  assert.match(await here.textContent('#audit'), /user\.unlock/);
  await here.context().close();
  assert.equal(await loginFrom('127.0.0.2', 'ada', 'ada-secret-password'), 303);
});

test('an offline host shows as offline once two heartbeat intervals have passed', async (t) => {
  if (!fs.existsSync(faketimeLib)) return t.skip(`no ${faketimeLib} to move the server's clock (apt-get install libfaketime)`);
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/hosts?q=node-0042`);
  assert.equal((await tableRows(page, '#hosts'))[0][3], 'online');
  await page.context().close();
  // The same server and database, 31 minutes later.
  assert.equal(await stopServer(), 0);
  // (A sanitizer build's runtime must otherwise come first among the preloads.)
  const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
  server = await startServer({ LD_PRELOAD: faketimeLib, FAKETIME: '+1860', FAKETIME_DONT_FAKE_MONOTONIC: '1',
    ASAN_OPTIONS: asan });
  const later = await newPage();
  await login(later, 'ada', 'ada-secret-password');
  await later.goto(`${server.consoleUrl}/hosts?q=node-0042`);
  assert.equal((await tableRows(later, '#hosts'))[0][3], 'offline');
  await later.goto(server.consoleUrl);
  assert.match(await later.textContent('a.card[href="/hosts?status=offline"]'), /1,502\s*offline/);
  await later.context().close();
});

test('a bulk action on 500 ticked hosts is accepted', async () => {
  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/hosts?q=node-&per=500`);
  assert.equal((await tableRows(page, '#hosts')).length, 500);
  await page.check('#hosts input[data-select-all]');
  await page.selectOption('select[name=to_group]', 'strict');
  await Promise.all([page.waitForLoadState('load'), page.click('button[value=move]')]);
  assert.match(await page.textContent('.flash'), /500 hosts moved to strict/);
  // And back, for the other tests.
  await page.goto(`${server.consoleUrl}/hosts?q=node-&per=500`);
  await page.check('#hosts input[data-select-all]');
  await page.selectOption('select[name=to_group]', 'default');
  await Promise.all([page.waitForLoadState('load'), page.click('button[value=move]')]);
  assert.match(await page.textContent('.flash'), /500 hosts moved to default/);
  await page.context().close();
});

test('a page under another host name cannot sign in or change anything', async () => {
  const port = new URL(server.consoleUrl).port;
  const rebound = `http://rebind.test:${port}`;
  // rebind.test resolves to the console's address, as a rebinding name would.
  const other = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
  });
  try {
    const context = await other.newContext();
    const page = await context.newPage();
    // The console itself, reached by the rebound name: refused before anything.
    for (const p of ['/login', '/', '/users', '/static/x.css']) {
      const r = await page.goto(`${rebound}${p}`);
      assert.equal(r.status(), 421, p);
      assert.equal(await page.$('input[name=password]'), null);
    }
    // An administrator signed in on the real address in the same browser.
    const real = await context.newPage();
    await real.goto(`${server.consoleUrl}/login`);
    await real.fill('input[name=name]', 'ada');
    await real.fill('input[name=password]', 'ada-secret-password');
    await Promise.all([real.waitForLoadState('load'), real.click('button[type=submit]')]);
    assert.doesNotMatch(real.url(), /\/login$/);
    // The attacker's page, served under the rebound name (before the name
    // moved to the console's address), posting to the console by both names.
    await page.route(`${rebound}/attack`, (route) => route.fulfill({
      status: 200, contentType: 'text/html',
      body: `<form id=a method=post action="${rebound}/login"><input name=name value=ada>
        <input name=password value=ada-secret-password></form>
        <form id=b method=post action="${server.consoleUrl}/groups/set"><input name=group value=strict>
        <input name=realtime value=on><input name=scan_hours value=99><input name=missing_days value=7>
        <input name=expire_days value=0></form>`,
    }));
    await page.goto(`${rebound}/attack`);
    let r = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('a').submit())]);
    assert.equal(r[0].status(), 421);
    await page.goto(`${rebound}/attack`);
    r = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('b').submit())]);
    assert.equal(r[0].status(), 403);
    const groups = JSON.parse(admin(['group', 'list', '--json']));
    assert.equal(groups.find((g) => g.name === 'strict').scan_hours, 1);
    // A script on the rebound page cannot read the console either: the
    // browser may stop the request to a loopback address itself, and what
    // reaches the console is refused (421).
    await page.goto(`${rebound}/attack`);
    const read = await page.evaluate(async (u) => {
      try { return (await fetch(`${u}/users`)).status; } catch (e) { return 'blocked'; }
    }, rebound);
    assert.ok(read === 'blocked' || read === 421, `read gave ${read}`);
  } finally {
    await other.close();
  }
});

// The quarantine buttons of the host page reach a real agent: its next
// heartbeat takes the commands, and the files are restored, deleted, or
// restored and allowed on the host. A viewer sees no button and is refused.
test('restore, delete and allow from the host page reach the agent and its files', async (t) => {
  if (!agentExe) return t.skip('no agent executable given (console_browser.sh AGENT_EXE)');
  const base = path.join(work, 'agent');
  const samples = path.join(base, 'samples');
  fs.mkdirSync(path.join(base, 'etc'), { recursive: true });
  fs.mkdirSync(samples, { recursive: true });
  fs.writeFileSync(path.join(base, 'etc/config'), `server_url=${server.agentUrl}\n`);
  const run = (...args) => {
    const r = spawnSync(agentExe, args, { env: { ...process.env, HLV_BASE: base }, encoding: 'utf8' });
    assert.equal(r.status, 0, `${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
  const actions = ['restore', 'delete', 'allow'];
  for (const a of actions) fs.writeFileSync(path.join(samples, `${a}.com`), `${EICAR} ${a}`);
  run('--register');
  assert.match(run('--scan', samples), /threats 3/);
  run('--heartbeat');  // brings the quarantine list
  const id = /install_id=(\S+)/.exec(fs.readFileSync(path.join(base, 'etc/config'), 'utf8'))[1];
  const entries = JSON.parse(run('--quarantine-list', '--json'));

  const page = await newPage();
  await login(page, 'ada', 'ada-secret-password');
  await page.goto(`${server.consoleUrl}/hosts/${id}`);
  assert.equal(await page.locator('#host-quarantine tbody tr').count(), 3);
  for (const a of actions) {
    const entry = entries.find((e) => e.original_path.endsWith(`/${a}.com`));
    const row = page.locator('#host-quarantine tbody tr', { has: page.locator(`#entry-${entry.id}`) });
    const label = a[0].toUpperCase() + a.slice(1);
    await Promise.all([page.waitForURL(/done=queued/), row.locator(`button:text-is("${label}")`).click()]);
  }
  await shot(page, 'host-commands');

  const viewer = await newPage();
  await login(viewer, 'vera', 'vera-secret-password');
  await viewer.goto(`${server.consoleUrl}/hosts/${id}`);
  assert.equal(await viewer.locator('#host-quarantine tbody tr').count(), 3, 'a viewer sees the entries');
  assert.equal(await viewer.locator('button[name=command]').count(), 0, 'and no button');
  const forged = await forgePost(viewer, '/hosts/commands',
    [['id', id], ['scope', 'one'], ['entry', entries[0].id], ['command', 'quarantine-delete']]);
  assert.equal(forged.status(), 403);
  await viewer.context().close();

  run('--heartbeat');  // takes the three commands and runs them
  assert.equal(fs.readFileSync(path.join(samples, 'restore.com'), 'utf8'), `${EICAR} restore`);
  assert.equal(fs.existsSync(path.join(samples, 'delete.com')), false);
  assert.equal(fs.readFileSync(path.join(samples, 'allow.com'), 'utf8'), `${EICAR} allow`);
  const allowed = entries.find((e) => e.original_path.endsWith('/allow.com')).sha256;
  assert.match(fs.readFileSync(path.join(base, 'var/allow.db'), 'utf8'), new RegExp(`^${allowed} `, 'm'));
  assert.deepEqual(JSON.parse(run('--quarantine-list', '--json')), [], 'nothing is left in quarantine');
  // The results reach the page.
  await page.goto(`${server.consoleUrl}/hosts/${id}`);
  const states = await page.locator('#commands tbody tr').allTextContents();
  assert.equal(states.filter((s) => s.includes('done')).length, 3, states.join('\n'));
  await page.context().close();
  dialogs.length = 0;  // the delete's confirmation
});
