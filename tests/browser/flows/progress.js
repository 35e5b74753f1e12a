// progress.js: a 290-image series sent from a directory shows its progress
// while the page still arrives: the first progress marker is in the page
// before the page has loaded, the
// bar at the foot counts the whole job ("Series 1 of 1 · N of 290 images ·
// STORE2"), and the page ends with one summary line, which then leads it.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { filesBelow, until } = require('../lib');

const IMAGES = 290;

// Records, inside the page, when the first marker arrived, what the bar
// showed and when the document was complete.
function recordProgress() {
  const seen = { first: -1, firstWhileLoading: false, loaded: -1, texts: [] };
  window.__progress = seen;
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (seen.first < 0 && n.nodeType === 1 && n.classList.contains('progress')) {
          seen.first = performance.now();
          seen.firstWhileLoading = document.readyState === 'loading';
        }
      }
    }
    const label = document.querySelector('.progressbar span');
    if (label && seen.texts[seen.texts.length - 1] !== label.textContent) seen.texts.push(label.textContent);
  }).observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener('DOMContentLoaded', () => { seen.loaded = performance.now(); });
}

module.exports = async function progress(t) {
  const big = t.drive('d', 'Big290');
  if (!fs.existsSync(big)) {
    execFileSync(path.join(process.env.QX_BROWSER_BUILD, 'qxgen'), ['--out', big, '--patients', '1', '--studies', '1',
      '--series', '1', '--images', String(IMAGES), '--seed', '601', '--names', 'LONG^SERIES', '--modality', 'CT',
      '--rows', '64', '--cols', '64'], { stdio: 'ignore' });
  }
  const incoming = t.drive('d', 'Incoming', 'STORE2');
  const before = filesBelow(incoming).length;

  const page = await t.open('kv1=queryCD');
  await page.fill('[name=fs]', 'd:\\Big290');
  await t.submit(page, 'button[name=qryexcd]');
  const rows = await page.$$('table.results tbody tr');
  t.check('medium: one series', rows.length === 1, String(rows.length));
  await page.check('table.results tbody tr:first-child input[type=checkbox]');
  await page.selectOption('select[name=AET_selection]', { label: 'STORE2' });
  await page.addInitScript(recordProgress);

  const clicked = Date.now();
  const loaded = page.waitForNavigation({ waitUntil: 'load', timeout: 120000 });
  await page.click('button[name=qrycddata][value=Send]');
  await page.waitForSelector('span.progress', { state: 'attached', timeout: 120000 });
  const firstAfter = Date.now() - clicked;
  const storedThen = filesBelow(incoming).length - before;
  await loaded;
  const seen = await page.evaluate(() => window.__progress);
  console.log(`     first progress marker ${firstAfter} ms after the click, ${storedThen} of ${IMAGES} images ` +
    `stored then; page complete ${Math.round(seen.loaded - seen.first)} ms after the first marker`);
  t.check('the first marker arrived while the page was still loading', seen.firstWhileLoading && seen.first < seen.loaded,
    JSON.stringify(seen).slice(0, 300));
  // How many images the receiver held when the test saw the first marker is
  // only logged: a fast receiver may have all of them before the test's own
  // polling notices the marker. The page's own record above shows streaming.
  // The bar counts the whole job: "Series 1 of 1 · N of 290 images · STORE2".
  const counts = seen.texts.map((s) => (/^Series 1 of 1 \u00b7 (\d+) of 290 images \u00b7 STORE2/.exec(s) || [])[1])
    .filter(Boolean).map(Number);
  // Chunks that arrive together may move the bar straight to its end.
  t.check('the bar counted images of 290', counts.length > 0 && counts.some((n) => n > 0 && n <= IMAGES),
    seen.texts.slice(0, 10).join(' | '));
  t.check('the bar is gone once the page is complete', await page.$eval('.progressbar', (b) => getComputedStyle(b).display === 'none'));
  const summary = await page.innerText('.summary');
  t.check('one summary line: every image sent', summary === `Send completed: ${IMAGES} images of 1 series sent.`, summary);
  t.check('the system line stays', (await page.innerText('main')).includes('Series send completed'));
  t.check('the outcome leads the page', await page.$eval('main .summary', (s) => {
    let before = s.previousElementSibling;
    while (before && before.matches('span.progress')) before = before.previousElementSibling;
    return !before || before.matches('h1');
  }));
  await until(() => filesBelow(incoming).length >= before + IMAGES, 60000);
  t.check('receiver STORE2 stored the 290 images', filesBelow(incoming).length === before + IMAGES,
    `${before} before, ${filesBelow(incoming).length} now`);
  await t.shot(page, 'send-progress');
};
