// repeat.js: a double click on Send and a reload of its result send each
// image once, counted at the receiver (its log has a line per store request:
// the files it writes are named after the image, so a second copy only
// replaces the first); the page of a repeat says so, and its "Send again"
// sends on purpose.
'use strict';
const fs = require('fs');

const IMAGES = 6;  // series 2 of the first study of ИВАНОВА^МАРИЯ

async function sendPage(t) {
  const page = await t.open('kv1=query');
  await page.fill('[name=patient_name]', 'ИВАНОВА');
  await page.fill('[name=series_number]', '2');
  await t.submit(page, 'button[name=qryex]');
  await page.check('table.results tbody tr:first-child input[type=checkbox]');
  await page.selectOption('select[name=AET_selection]', { label: 'STORE2' });
  return page;
}

function storeRequests(log) {
  try { return (fs.readFileSync(log, 'latin1').match(/Received Store Request/g) || []).length; } catch { return 0; }
}

// Waits until the receiver's count has stayed put for a while, and gives it.
async function settled(log) {
  let last = -1;
  for (let i = 0; i < 40; i++) {
    const now = storeRequests(log);
    if (now === last) return now;
    last = now;
    await new Promise((r) => setTimeout(r, 500));
  }
  return last;
}

module.exports = async function repeat(t) {
  const log = t.drive('d', 'HalvornRoot', 'log', 'STORE2.log');
  const start = await settled(log);
  const page = await sendPage(t);
  const posts = t.submissions.length;
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.dblclick('button[name=qryexdata][value=Send]')]);
  const afterDouble = await settled(log);
  t.check('double click: one submission', t.submissions.length === posts + 1, String(t.submissions.length - posts));
  t.check('double click: each image once', afterDouble === start + IMAGES, `${afterDouble - start} arrived`);
  t.check('double click: the summary', (await page.innerText('.summary')).startsWith(`Send completed: ${IMAGES} images`));

  await page.reload({ waitUntil: 'load' });
  const reloaded = await page.innerText('main');
  t.check('reload: says it already ran', /Not run again: this Send already ran at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(reloaded),
    reloaded.slice(0, 600));
  t.check('reload: nothing sent', (await settled(log)) === start + IMAGES);
  await t.shot(page, 'send-repeated');

  // On purpose: the repeat page's own button runs it once more.
  await t.submit(page, 'form.again button[name=qryexdata][value=Send]');
  t.check('send again: sent once more on purpose', (await settled(log)) === start + 2 * IMAGES,
    String(storeRequests(log) - start));
  t.check('send again: the summary', (await page.innerText('.summary')).startsWith(`Send completed: ${IMAGES} images`));
};
