// console.js: the operator's console at desktop (1366 px) and phone (390 px)
// width: the words of the questions and summaries, Restart that a reload
// does not repeat, a queue Delete that asks, names with blanks and '*' that
// find their series, series pictures in a grid, output lines styled and
// followed while they stream, the home page's tables before any check
// ends, select-all and labelled rows on the phone, the database tree's
// fields, folding and Send. Screenshots as
// console-<width>-<what>.png.
'use strict';
const net = require('net');
const fs = require('fs');
const { processesOf, until } = require('../lib');

const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function seriousFindings(page) {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa'] },
  }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(' | ')}`);
}

// A partner that accepts the connection and never answers, like a hung one.
function hungPartner(port) {
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  return new Promise((ok, fail) => {
    server.on('error', fail);
    server.listen(port, '127.0.0.1', () => ok({ close: () => { sockets.forEach((s) => s.destroy()); server.close(); } }));
  });
}

async function query(t, page, fields) {
  await t.open('kv1=query', page);
  for (const [name, value] of Object.entries(fields)) await page.fill(`input[name=${name}]`, value);
  await t.submit(page, 'button[name=qryex]');
  return page.$$eval('table.results tbody tr', (trs) => trs.map((tr) => tr.cells[1].innerText.trim()));
}

async function atWidth(t, width) {
  const w = `${width} px`;
  const shot = (page, what) => t.shot(page, `console-${width}-${what}`);
  const page = await t.newPage();
  await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
  const axe = async (what) => {
    const findings = await seriousFindings(page);
    t.check(`${what} at ${w}: no serious axe finding`, findings.length === 0, findings.join('; '));
  };

  // 1, 7: the questions carry their own titles and true words.
  await t.open('kv1=confirm&kv2=idxgen2', page);
  const rebuild = await page.innerText('main');
  t.check(`rebuild question at ${w}: the series index is not written`, rebuild.includes('The series index is not touched') &&
    !rebuild.includes('written anew'), rebuild.slice(0, 300));
  t.check(`rebuild question at ${w}: its own title`, (await page.title()).startsWith('Rebuild the location indexes?'),
    await page.title());
  await shot(page, 'confirm-rebuild');
  await t.open('kv1=hp', page);
  const home = await page.$eval('main h1', (h) => h.innerText);
  await t.open('kv1=main', page);
  const overview = await page.$eval('main h1', (h) => h.innerText);
  t.check(`home and overview at ${w}: headings of their own`, home !== overview, `${home} / ${overview}`);

  // 3: blanks around a name and '*' find their series.
  const trimmed = await query(t, page, { patient_name: '  MÜLLER  ' });
  t.check(`query at ${w}: a name with blanks around it finds`, trimmed.length > 0 && trimmed.every((p) => /MÜLLER/i.test(p)),
    trimmed.join(','));
  t.check(`query at ${w}: the form shows the name trimmed`, (await page.inputValue('input[name=patient_name]')) === 'MÜLLER');
  const starred = await query(t, page, { patient_name: 'MÜL*' });
  t.check(`query at ${w}: MÜL* finds`, starred.length > 0 && starred.every((p) => /^MÜL/i.test(p)), starred.join(','));
  // 6: the results come into view after Search; select-all and labels on the phone.
  const top = await page.$eval('form.results', (f) => f.getBoundingClientRect().top);
  t.check(`query at ${w}: the results are in view after Search`, top >= -5 && top < 0.6 * (width < 500 ? 844 : 900),
    String(top));
  const selectAll = page.locator('main label.select-all input, main thead input[data-select-all]').filter({ visible: true });
  t.check(`query at ${w}: a visible select-all`, (await selectAll.count()) >= 1);
  await selectAll.first().check();
  const ticked = await page.$$eval('input[name^=cb]', (bs) => bs.every((b) => b.checked));
  t.check(`query at ${w}: select-all ticks every row`, ticked);
  if (width < 500) {
    const label = await page.$eval('table.results tbody tr td:nth-child(5)', (td) => getComputedStyle(td, '::before').content);
    t.check(`query at ${w}: the study ID is labelled`, label.includes('Study ID'), label);
  }
  await shot(page, 'query-star');
  await axe('query result');

  // 5, 7: View shows a grid of pictures whose alt texts name patient, series and image.
  await t.submit(page, 'button[name=qryexdata][value=View]');
  const pics = await page.$$eval('.out .pics .pic img', (imgs) => imgs.map((i) => ({ top: Math.round(i.getBoundingClientRect().top), alt: i.alt })));
  const rows = new Set(pics.map((p) => p.top)).size;
  t.check(`view at ${w}: pictures in a grid`, pics.length > 0 && (width < 500 || rows < pics.length), `${pics.length} pictures in ${rows} rows`);
  t.check(`view at ${w}: alt texts name the patient and the image`, pics.every((p) => /^Patient .*, series \d+, image \d+$/.test(p.alt)),
    pics.slice(0, 2).map((p) => p.alt).join(' / '));
  await shot(page, 'series-view');
  await axe('series view');

  // 2: Delete on the queue page asks first and is not the main button.
  await t.open('kv1=tc', page);
  await page.check('input[name=tuc_1]');
  await page.check(`input[name=aet_2]`);
  await t.submit(page, 'button[name=tc]');
  const run = await page.innerText('main');
  t.check(`test center to STORE3 at ${w}: the aborted send is queued`, run.includes('Added job to queue'), run.slice(-600));
  const lines = await page.$$eval('main .out', (boxes) => boxes.length);
  t.check(`test center at ${w}: output in a panel`, lines > 0);
  await shot(page, 'tc-abort');
  await t.open('kv1=queue', page);
  const deleteStyle = await page.$eval('button[aria-label^="Delete"]', (b) => b.className);
  t.check(`queue at ${w}: Delete is not the main button`, deleteStyle.includes('secondary'), deleteStyle);
  const count = await page.$$eval('table.queue tbody tr', (trs) => trs.length);
  const countLine = await page.innerText('main');
  t.check(`queue at ${w}: the count reads right`, countLine.includes(count === 1 ? '1 job.' : `${count} jobs.`), countLine.slice(-100));
  await shot(page, 'queue');
  await t.submit(page, 'button[aria-label^="Delete"]');
  const asked = await page.innerText('main');
  t.check(`queue at ${w}: Delete asks first`, /Delete job 02_CJ_\S+\?/.test(asked) &&
    (await page.$$eval('table.queue tbody tr', (trs) => trs.length).catch(() => 0)) === 0, asked.slice(0, 200));
  await shot(page, 'queue-delete-question');
  await axe('delete question');
  await t.submit(page, 'main form button.danger-button');
  t.check(`queue at ${w}: deleted after the answer`, (await page.innerText('main')).includes('deleted.'));
  await t.open('kv1=queue', page);
  t.check(`queue at ${w}: one job fewer`, (await page.$$eval('table.queue tbody tr', (trs) => trs.length)) === count - 1);
  await page.close();
}

// 2: Restart with its heading and outcome; its reload restarts nothing.
async function restartOnce(t, width) {
  const page = await t.newPage();
  await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
  await t.open('kv1=confirm&kv2=restart', page);
  await t.submit(page, 'main form button[type=submit]');
  const first = await page.innerText('main');
  t.check(`restart at ${width} px: heading and outcome`, first.startsWith('Restart servers') &&
    first.includes(`${t.receivers.length} of ${t.receivers.length} receivers running again.`), first.slice(0, 600));
  await t.shot(page, `console-${width}-restart`);
  const before = processesOf(t.install, t.receivers);
  await page.reload({ waitUntil: 'load' });
  const again = await page.innerText('main');
  t.check(`restart reloaded at ${width} px: nothing restarted`, again.includes('Nothing was restarted') &&
    !again.includes('Stopping '), again.slice(0, 400));
  t.check(`restart reloaded at ${width} px: the same receiver processes`,
    JSON.stringify(processesOf(t.install, t.receivers)) === JSON.stringify(before),
    `${before} -> ${processesOf(t.install, t.receivers)}`);
  await t.shot(page, `console-${width}-restart-reloaded`);
  await page.close();
}

// 5: the home page's tables come before any check ends; the hung partner's
// row says "checking" until its check gives up.
async function homeBeforeChecks(t, width) {
  const [, , offsite] = (process.env.QX_BROWSER_PORTS || '').split(/\s+/).map(Number);
  const hung = await hungPartner(offsite);
  try {
    const page = await t.newPage();
    await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
    // A browser's GET of the live checks gets the console's question first;
    // its button posts the checks, and the clock starts there.
    await page.goto(t.url('kv1=hp&kv2=check'), { waitUntil: 'load' });
    const started = Date.now();
    if (await page.$('form#confirm-request')) page.click('form#confirm-request button[type=submit]').catch(() => {});
    await page.waitForSelector('table.status-table.receivers tbody tr');
    const tablesAt = Date.now() - started;
    const early = await page.$eval('table.destinations', (table) => table.innerText);
    await t.shot(page, `console-${width}-home-checking`);
    await page.waitForLoadState('load');
    const loadedAt = Date.now() - started;
    t.check(`home at ${width} px: the tables before any check ended`, /OFFSITE_PACS\s+checking/.test(early) &&
      tablesAt + 2000 < loadedAt, `tables at ${tablesAt} ms, page done at ${loadedAt} ms: ${early.replace(/\s+/g, ' ')}`);
    const statuses = await page.$$eval('table.status-table tbody tr', (trs) => trs.map((tr) =>
      `${tr.cells[0].innerText.trim()}=${tr.querySelector('.status').dataset.status}`).join(','));
    t.check(`home at ${width} px: every status filled in`, !statuses.includes('checking') && statuses.includes('OFFSITE_PACS=down'),
      statuses);
    await t.shot(page, `console-${width}-home`);
    await page.close();
  } finally {
    hung.close();
  }
}

// 5: the lines of a long send are styled while they arrive and the window
// follows the newest line.
async function followedStream(t, width) {
  const page = await t.newPage();
  await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
  await t.open('kv1=query', page);
  await t.submit(page, 'button[name=qryex]');
  await page.check('main label.select-all input, main thead input[data-select-all] >> visible=true');
  await page.selectOption('select[name=AET_selection]', { label: 'STORE1' });
  const seen = [];
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'commit' }),
    page.click('button[name=qryexdata][value=Send]'),
  ]);
  // While the page still arrives: lines in panels, the window at the bottom.
  for (let i = 0; i < 40; i++) {
    const state = await page.evaluate(() => ({
      loading: document.readyState === 'loading',
      panels: document.querySelectorAll('main .out').length,
      bottom: window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 100,
      tall: document.documentElement.scrollHeight > window.innerHeight,
    })).catch(() => null);
    if (state && state.loading) seen.push(state);
    if (state && !state.loading) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.waitForLoadState('load');
  const styled = seen.filter((s) => s.panels > 0);
  t.check(`send at ${width} px: lines in a panel while they stream`, styled.length > 0, JSON.stringify(seen.slice(-3)));
  const followed = styled.filter((s) => s.tall);
  t.check(`send at ${width} px: the window follows the newest line`, followed.every((s) => s.bottom),
    JSON.stringify(followed.slice(-3)));
  const double = await page.$$eval('main .out', (boxes) => boxes.some((b) => /\n\s*\n/.test(b.innerText)));
  t.check(`send at ${width} px: no empty lines between send lines`, !double);
  await t.shot(page, `console-${width}-send`);
  await page.close();
}

// 4: the tree shows patient ID, study date, modality and image counts;
// patients and studies fold; a series ticked there is sent like a query row.
async function treeActions(t, width) {
  const w = `${width} px`;
  const page = await t.newPage();
  await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
  await t.open('kv1=db', page);
  await page.check('input[name=db_1]');
  await t.submit(page, 'button[name=dbex]');
  const fields = await page.$eval('ul.tree > li.liOpen', (li) => ({
    pid: li.querySelector('.pid') ? li.querySelector('.pid').textContent : '',
    date: li.querySelector('.date') ? li.querySelector('.date').textContent : '',
    facts: li.querySelector('li.study li .facts') ? li.querySelector('li.study li .facts').textContent : '',
  }));
  t.check(`tree at ${w}: patient ID, study date, modality and image count`, /^ID \S+/.test(fields.pid) &&
    /^\d{8}$/.test(fields.date) && /^(CT|MR) · series \d+ · \d+ images?$/.test(fields.facts), JSON.stringify(fields));
  t.check(`tree at ${w}: the load lines are folded`,
    await page.$eval('main details.diag', (d) => !d.open && d.textContent.includes('Loaded>>Elapsed')));

  // Studies and patients fold at a click on their line, without script.
  const study = page.locator('ul.tree li.study > details > summary').first();
  await study.click();
  t.check(`tree at ${w}: a study folds`, !(await page.$eval('ul.tree li.study > details', (d) => d.open)));
  await study.click();
  const patient = page.locator('ul.tree > li.liOpen > details > summary').first();
  await patient.click();
  const folded = await page.$eval('ul.tree > li.liOpen > details', (d) =>
    ({ open: d.open, seriesShown: d.querySelector('li.study a').checkVisibility() }));
  t.check(`tree at ${w}: a patient folds to its line`, !folded.open && !folded.seriesShown, JSON.stringify(folded));
  await t.shot(page, `console-${width}-tree-folded`);
  await patient.click();

  // Select-all of a study ticks that study's series only.
  await page.locator('ul.tree li.study label.select-all input').first().check();
  const ticks = await page.$$eval('ul.tree li.study', (studies) => studies.map((s) =>
    [...s.querySelectorAll('input[name^=cb_]')].map((b) => b.checked)));
  const firstWithAll = await page.$$eval('ul.tree li.study', (studies) => studies.findIndex((s) => s.querySelector('label.select-all')));
  t.check(`tree at ${w}: select-all ticks its study's series only`, ticks.every((boxes, i) =>
    boxes.every((b) => b === (i === firstWithAll))), JSON.stringify(ticks.slice(0, 3)));
  await page.locator('ul.tree li.study label.select-all input').first().uncheck();

  // One series ticked and sent to STORE1: exactly its images go.
  const box = page.locator('ul.tree input[name^=cb_]').first();
  const label = await box.getAttribute('aria-label');
  t.check(`tree at ${w}: the check box names patient and series`, /^Select .+, series \d+ .+/.test(label), label);
  const images = Number((await page.$eval('ul.tree li li li .facts', (f) => f.textContent)).match(/(\d+) images?$/)[1]);
  await box.check();
  await t.shot(page, `console-${width}-tree`);
  const findings = await seriousFindings(page);
  t.check(`tree at ${w}: no serious axe finding`, findings.length === 0, findings.join('; '));
  await page.selectOption('form.tree-form select[name=AET_selection]', { label: 'STORE1' });
  await t.submit(page, 'form.tree-form button[name=qrycddata][value=Send]');
  t.checkSubmitted(`tree send at ${w}`, ['dbloc', 'token', 'AET_selection', 'qrycddata']);
  const ticked = t.lastSubmission().fields.filter(([n]) => n.startsWith('cb_')).length;
  t.check(`tree send at ${w}: one series ticked`, ticked === 1, String(ticked));
  const sent = await page.innerText('main');
  t.check(`tree send at ${w}: the series' images were sent`,
    sent.includes(`Send completed: ${images} ${images === 1 ? 'image' : 'images'} of 1 series sent.`), sent.slice(-400));
  await t.shot(page, `console-${width}-tree-sent`);
  await page.close();
}

module.exports = async function consoleFlow(t) {
  for (const width of [1366, 390]) {
    await atWidth(t, width);
    await treeActions(t, width);
    await restartOnce(t, width);
    await homeBeforeChecks(t, width);
    await followedStream(t, width);
  }
  t.check('receivers still run', (await until(() => processesOf(t.install, t.receivers).length === t.receivers.length, 5000)));
};
