// walk.js: headless Chromium walks the demo installation's pages and checks
// what a person would see: the tables of each page, no script or console
// errors, no failed requests. Screenshots go to the artifacts directory.
//   node walk.js <base url> <artifacts dir>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [base, artifacts] = process.argv.slice(2);
if (!base || !artifacts) {
  console.error('usage: node walk.js <base url> <artifacts dir>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}${detail ? ': ' + detail : ''}`);
  }
}

const NAV = ['hp', 'main', 'rec', 'dest', 'db', 'query', 'queryatt', 'queryCD', 'queryreplace', 'idxgen',
  'idxgen2', 'tc', 'restore', 'stop', 'restart'];

// Loads one console page, checks the frame every page shares, then runs the
// page's own checks with the Playwright page.
async function visit(context, name, query, pageChecks) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console: ' + msg.text()); });
  page.on('pageerror', (err) => problems.push('script: ' + err.message));
  page.on('requestfailed', (req) => problems.push('request failed: ' + req.url()));
  page.on('response', (res) => { if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`); });
  const response = await page.goto(`${base}/QX/qxportal.exe?${query}`, { waitUntil: 'load' });
  check(`${name}: HTTP 200`, response && response.status() === 200, response && String(response.status()));
  check(`${name}: UTF-8 page`, (await page.evaluate(() => document.characterSet)) === 'UTF-8');
  const links = await page.$$eval('nav.menu a', (as) => as.map((a) => new URL(a.href).searchParams.get('kv1')));
  check(`${name}: navigation to every page`, NAV.every((k) => links.includes(k)), links.join(','));
  const sheets = await page.$$eval('head style', (s) => s.length);
  check(`${name}: one stylesheet in the head`, sheets === 1, String(sheets));
  await pageChecks(page);
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  check(`${name}: no console errors, script errors or failed requests`, problems.length === 0, problems.join('; '));
  await page.close();
}

async function tableTexts(page, selector) {
  return page.$$eval(selector, (rows) => rows.map((r) => r.innerText.trim()));
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    await visit(context, 'main', 'kv1=main', async (page) => {
      check('main: overview heading', (await page.textContent('h1')).includes('Gateway overview'));
      const cards = await page.$$eval('.grid a.card', (as) => as.length);
      check('main: activity cards', cards >= 8, String(cards));
      check('main: no status tables', (await page.$$('table')).length === 0);
    });

    await visit(context, 'rec', 'kv1=rec', async (page) => {
      const captions = await tableTexts(page, 'table.config caption');
      check('rec: one table per receiver', JSON.stringify(captions) === JSON.stringify(['STORE1', 'STORE2']),
        captions.join(','));
      const items = await tableTexts(page, 'table.config tbody th');
      for (const item of ['EchoCheck', 'LogFile', 'Command', 'WorkingDirectory', 'ProcessName', 'SendCommand']) {
        check(`rec: item ${item} shown`, items.includes(item), items.join(','));
      }
      const shaded = await page.$$eval('table.config tbody tr', (rows) => rows.map((r) => r.hasAttribute('bgcolor')));
      check('rec: rows alternate across tables', shaded.every((s, i) => s === (i % 2 === 0)), shaded.join(','));
    });

    await visit(context, 'hp', 'kv1=hp', async (page) => {
      const statuses = await page.$$eval('table.status-table .status', (s) => s.map((e) => e.dataset.status));
      check('hp: destination and receiver statuses',
        JSON.stringify(statuses) === JSON.stringify(['unknown', 'unknown', 'echo not configured', 'unknown', 'unknown']),
        statuses.join(','));
      const colours = await page.$$eval('table.status-table .status', (s) => s.map((e) => getComputedStyle(e).backgroundColor));
      check('hp: badges coloured per status', colours[0] !== colours[2], colours.join(' '));
      const aets = await tableTexts(page, 'table.aet tbody tr');
      check('hp: application entities without comments', aets.length === 5 && aets[0].startsWith('STORE1'), aets.join('|'));
      const locations = await tableTexts(page, 'table.locations tbody tr');
      check('hp: database locations', locations.length === 2 && locations[0].includes('DB1'), locations.join('|'));
      const logs = await page.$$eval('table.receivers a.log', (as) => as.map((a) => a.getAttribute('href')));
      check('hp: receiver log links', JSON.stringify(logs) === JSON.stringify(['/QX/log/STORE1.log', '/QX/log/STORE2.log']),
        logs.join(','));
    });

    // Forms carry the fields their actions read.
    const forms = [
      ['query', 'kv1=query', ['patient_name', 'study_description', 'series_description', 'study_id', 'studate_min',
        'studate_max', 'series_number', 'fs', 'qryex']],
      ['queryatt', 'kv1=queryatt', ['att_00100010', 'att_00100020', 'att_00100040', 'att_00080060', 'att_00081030',
        'att_0008103E', 'att_00180015', 'fs', 'qryexatt']],
      ['queryCD', 'kv1=queryCD', ['fs', 'qryexcd']],
      ['queryreplace', 'kv1=queryreplace', ['directory', 'qryexrep']],
      ['db', 'kv1=db', ['db_1', 'db_2', 'dbex']],
      ['tc', 'kv1=tc', ['tuc_0', 'tuc_1', 'aet_0', 'aet_1', 'tc']],
    ];
    for (const [name, query, fields] of forms) {
      await visit(context, name, query, async (page) => {
        const names = await page.$$eval('main [name]', (els) => els.map((e) => e.getAttribute('name')));
        const missing = fields.filter((f) => !names.includes(f));
        check(`${name}: form fields`, missing.length === 0, 'missing ' + missing.join(','));
      });
    }
    await visit(context, 'query-defaults', 'kv1=query', async (page) => {
      const values = await page.$$eval('select[name=fs] option', (os) => os.map((o) => o.value));
      check('query: all locations first, then each location', values.join(',') === '-1,1,2', values.join(','));
      check('query: date range spans every study',
        (await page.inputValue('[name=studate_min]')) === '1900-01-01' &&
        (await page.inputValue('[name=studate_max]')) === '2099-12-31');
      await Promise.all([page.waitForNavigation(), page.click('button[name=qryex]')]);
      const receivers = await page.$$eval('select[name=AET_selection] option', (os) => os.map((o) => o.textContent));
      check('query result: receivers to send to', receivers.join(',') === 'STORE1,STORE2', receivers.join(','));
      const buttons = await page.$$eval('button[name=qryexdata]', (bs) => bs.map((b) => b.value));
      check('query result: View, Export, Send', buttons.join(',') === 'View,Export,Send', buttons.join(','));
      check('query result: export directory field', (await page.$$('input[name=export_path]')).length === 1);
      check('query result: select-all box', (await page.$$('input[data-select-all]')).length === 1);
    });
    await visit(context, 'queryatt-locations', 'kv1=queryatt', async (page) => {
      const values = await page.$$eval('select[name=fs] option', (os) => os.map((o) => o.value));
      check('queryatt: only real locations', values.join(',') === '1,2', values.join(','));
    });
    await visit(context, 'rules', 'kv1=aet&kv2=STORE1', async (page) => {
      const captions = await tableTexts(page, 'table.config caption');
      check('rules: one table per rule', captions.length === 3, captions.join(','));
    });
    await visit(context, 'qrconf', 'kv1=hp', async (page) => {
      await Promise.all([page.waitForNavigation(), page.click('table.qr button')]);
      const text = await page.textContent('.filelines');
      check('qrconf: the listed file without comment lines', text.includes('QXARCHIVE') && !text.includes('#'), text);
    });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
})().catch((err) => {
  console.error(err);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
