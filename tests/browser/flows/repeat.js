// repeat.js: a double click on Send, a reload of its result and a Back-and-
// resubmit send each image once (counted at the receiver); the page of a
// repeat says so and its "Send again" sends on purpose.
'use strict';
const { filesBelow, until } = require('../lib');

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

// Waits until the receiver's count has stayed put for a while, and gives it.
async function settled(dir) {
  let last = -1;
  for (let i = 0; i < 40; i++) {
    const now = filesBelow(dir).length;
    if (now === last) return now;
    last = now;
    await new Promise((r) => setTimeout(r, 500));
  }
  return last;
}

module.exports = async function repeat(t) {
  const incoming = t.drive('d', 'Incoming', 'STORE2');
  const start = await settled(incoming);
  const page = await sendPage(t);
  const posts = t.submissions.length;
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.dblclick('button[name=qryexdata][value=Send]')]);
  await until(() => filesBelow(incoming).length >= start + IMAGES);
  const afterDouble = await settled(incoming);
  t.check('double click: one submission', t.submissions.length === posts + 1, String(t.submissions.length - posts));
  t.check('double click: each image once', afterDouble === start + IMAGES, `${afterDouble - start} arrived`);
  t.check('double click: the summary', (await page.innerText('.summary')).startsWith(`Send completed: ${IMAGES} images`));

  await page.reload({ waitUntil: 'load' });
  const reloaded = await page.innerText('main');
  t.check('reload: says it already ran', /Not run again: this Send already ran at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(reloaded),
    reloaded.slice(0, 600));
  t.check('reload: nothing sent', (await settled(incoming)) === start + IMAGES);
  await t.shot(page, 'send-repeated');

  // Back to the result list and press Send there again.
  await page.goBack({ waitUntil: 'load' }).catch(() => {});
  const back = await page.$('button[name=qryexdata][value=Send]');
  t.check('back: the result list again', !!back);
  if (back) {
    await t.submit(page, 'button[name=qryexdata][value=Send]');
    t.check('back and resubmit: refused', (await page.innerText('main')).includes('Not run again'));
    t.check('back and resubmit: nothing sent', (await settled(incoming)) === start + IMAGES);
  }

  // On purpose: the repeat page's own button runs it once more.
  await t.submit(page, 'form.again button[name=qryexdata][value=Send]');
  await until(() => filesBelow(incoming).length >= start + 2 * IMAGES);
  t.check('send again: sent once more on purpose', (await settled(incoming)) === start + 2 * IMAGES,
    String(filesBelow(incoming).length - start));
};
