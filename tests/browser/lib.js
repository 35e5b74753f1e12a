// lib.js: what the browser flows share: one headless Chromium, a check
// counter, per-flow watching of script errors, console errors and failed
// requests on every page, the form submissions the console received, and
// screenshots into the artifacts directory.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

// Every page of the console links every other page from its menu.
// Pages the menu leads to; stop, restart and the index builds through their
// confirmation pages ("confirm").
const NAV = ['hp', 'main', 'rec', 'dest', 'db', 'query', 'queryatt', 'queryCD', 'queryreplace', 'tc', 'restore',
  'queue', 'confirm'];

// The host name the demo answers besides 127.0.0.1 (run.sh sets it).
const HOST_NAME = process.env.QX_BROWSER_HOST_NAME || 'qxgateway.test';

class Run {
  constructor(base, artifacts, install) {
    this.base = base;
    this.artifacts = artifacts;
    this.install = install;
    this.passed = 0;
    this.failed = 0;
    this.flow = '';
    this.problems = [];
    this.submissions = [];
  }

  check(name, ok, detail) {
    const label = this.flow ? `${this.flow}: ${name}` : name;
    if (ok) {
      this.passed++;
      console.log(`ok   ${label}`);
    } else {
      this.failed++;
      console.log(`FAIL ${label}${detail !== undefined ? ': ' + detail : ''}`);
    }
    return !!ok;
  }

  url(query) { return `${this.base}/QX/qxportal.exe?${query}`; }

  // A host path inside the installation's drive folders, e.g. drive('d', 'Export').
  drive(letter, ...parts) { return path.join(this.install, 'drives', letter, ...parts); }

  async start() {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-chromium-'));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1280, height: 900 },
      // The demo answers its configured host name too (over plain HTTP, for
      // the cross-origin flow): it resolves to this machine.
      args: [`--host-resolver-rules=MAP ${HOST_NAME} 127.0.0.1`, '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--disable-dev-shm-usage'],
    });
    this.context.setDefaultTimeout(60000);
    this.context.setDefaultNavigationTimeout(90000);
    this.context.on('page', (page) => this.watch(page));
    // Form submissions to the console: what each action receives.
    this.context.on('request', (req) => {
      if (req.method() !== 'POST' || !req.url().includes('qxportal.exe')) return;
      const fields = [...new URLSearchParams(req.postData() || '').entries()];
      this.submissions.push({ url: req.url(), fields });
    });
  }

  watch(page) {
    page.on('console', (msg) => { if (msg.type() === 'error') this.problems.push('console: ' + msg.text()); });
    page.on('pageerror', (err) => this.problems.push('script: ' + err.message));
    page.on('requestfailed', (req) => this.problems.push('request failed: ' + req.url()));
    page.on('response', (res) => { if (res.status() >= 400) this.problems.push(`HTTP ${res.status()}: ${res.url()}`); });
    // The menu's "Stop servers" and "Restart servers" ask first.
    page.on('dialog', (dialog) => dialog.accept());
  }

  async stop() {
    if (this.context) await this.context.close();
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }

  // Runs one flow: its own pages, its own error watch; a throw fails the flow
  // and the next one still runs.
  async runFlow(name, flow) {
    this.flow = name;
    this.problems = [];
    const started = Date.now();
    try {
      await flow(this);
    } catch (err) {
      this.check('completes', false, err && err.stack ? err.stack.split('\n').slice(0, 4).join(' | ') : String(err));
    }
    for (const page of this.context.pages()) await page.close().catch(() => {});
    this.check('no script errors, console errors or failed requests', this.problems.length === 0,
      this.problems.join('; '));
    console.log(`     (${name}: ${((Date.now() - started) / 1000).toFixed(1)} s)`);
    this.flow = '';
  }

  async newPage() { return this.context.newPage(); }

  // Opens a console page by its query and checks the frame every page shares.
  // An address typed into the browser: a page that acts answers with its
  // confirmation page first, whose button the operator then presses.
  async open(query, page) {
    page = page || await this.newPage();
    const response = await page.goto(this.url(query), { waitUntil: 'load' });
    this.check(`${query}: HTTP 200`, response && response.status() === 200, response && String(response.status()));
    await this.confirmIfAsked(page);
    await this.frame(page, query);
    return page;
  }

  // Presses the button of the console's confirmation page when the page is
  // one (browsers never act by GET); true when it was.
  async confirmIfAsked(page) {
    if (!(await page.$('form#confirm-request'))) return false;
    this.confirmations = (this.confirmations || 0) + 1;
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
      page.click('form#confirm-request button[type=submit]')]);
    return true;
  }

  async frame(page, what) {
    this.check(`${what}: UTF-8 page`, (await page.evaluate(() => document.characterSet)) === 'UTF-8');
    const links = await page.$$eval('nav.menu a', (as) => as.map((a) => new URL(a.href).searchParams.get('kv1')));
    this.check(`${what}: navigation to every page`, NAV.every((k) => links.includes(k)), links.join(','));
    const sheets = await page.$$eval('head style', (s) => s.length);
    this.check(`${what}: one stylesheet in the head`, sheets === 1, String(sheets));
    const outside = await page.$$eval('[src],[href]', (els) => els
      .map((e) => e.getAttribute('src') || e.getAttribute('href'))
      .filter((u) => /^(https?:)?\/\//i.test(u) && !u.startsWith(location.origin)));
    this.check(`${what}: no resource from outside`, outside.length === 0, outside.join(','));
  }

  // Clicks something that submits a form or follows a link and waits for the new page.
  async submit(page, selector) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
    await this.confirmIfAsked(page);
  }

  // The fields of the last form submitted to the console.
  lastSubmission() { return this.submissions[this.submissions.length - 1] || { url: '', fields: [] }; }

  checkSubmitted(what, names) {
    const sent = this.lastSubmission().fields.map(([n]) => n);
    const missing = names.filter((n) => !sent.includes(n));
    this.check(`${what}: form submits ${names.join(', ')}`, missing.length === 0,
      `missing ${missing.join(',')} (sent ${sent.join(',')})`);
  }

  async shot(page, name) {
    await page.mouse.move(0, 0);  // no hover highlight in the picture
    await page.screenshot({ path: path.join(this.artifacts, `${name}.png`), fullPage: true });
  }

  // Pictures of the page: how many, and which failed to decode.
  async pictures(page) {
    await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 60000 });
    return page.$$eval('main img', (imgs) => imgs.map((i) => ({ src: i.getAttribute('src'), width: i.naturalWidth })));
  }

  async checkPictures(page, what, expected) {
    const pics = await this.pictures(page);
    this.check(`${what}: ${expected} pictures`, pics.length === expected, String(pics.length));
    const broken = pics.filter((p) => !(p.width > 0));
    this.check(`${what}: every picture decoded`, pics.length > 0 && broken.length === 0,
      broken.map((p) => p.src).join(','));
  }
}

// Files of a directory (recursively), as paths relative to it.
function filesBelow(dir) {
  const out = [];
  const walk = (d, rel) => {
    let entries = [];
    try { entries = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      if (e.isDirectory()) walk(path.join(d, e.name), path.join(rel, e.name));
      else out.push(path.join(rel, e.name));
    }
  };
  walk(dir, '');
  return out.sort();
}

// Waits until a condition holds (files written by another process).
async function until(test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Process ids of the receivers: programs running from the installation's libexec/ under the given names.
function processesOf(install, names) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let exe;
    try { exe = fs.readlinkSync(`/proc/${entry}/exe`).replace(/ \(deleted\)$/, ''); } catch { continue; }
    if (names.some((n) => exe === path.join(install, 'libexec', n))) pids.push(Number(entry));
  }
  return pids.sort((a, b) => a - b);
}

module.exports = { Run, NAV, filesBelow, until, processesOf, HOST_NAME };
