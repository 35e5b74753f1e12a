// transfers.js: a Send of 290 images left after one second (the operator
// goes Home): the job goes on, every image arrives at STORE2 (SOP Instance
// UIDs counted there), and the Transfers page lists the job completed with
// 290 sent.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { filesBelow, until } = require('../lib');

const IMAGES = 290;

module.exports = async function transfers(t) {
  const big = t.drive('d', 'Left290');
  if (!fs.existsSync(big)) {
    execFileSync(path.join(process.env.QX_BROWSER_BUILD, 'qxgen'), ['--out', big, '--patients', '1', '--studies', '1',
      '--series', '29', '--images', '10', '--seed', '602', '--names', 'LEFT^PAGE', '--modality', 'CT',
      '--rows', '64', '--cols', '64'], { stdio: 'ignore' });
  }
  const incoming = t.drive('d', 'Incoming', 'STORE2');
  const before = filesBelow(incoming).length;

  const page = await t.open('kv1=queryCD');
  await page.fill('[name=fs]', 'd:\\Left290');
  await t.submit(page, 'button[name=qryexcd]');
  const boxes = await page.$$('table.results tbody tr input[type=checkbox]');
  t.check('medium: 29 series', boxes.length === 29, String(boxes.length));
  for (const box of boxes) await box.check();
  await page.selectOption('select[name=AET_selection]', { label: 'STORE2' });
  page.click('button[name=qrycddata][value=Send]').catch(() => {});
  // Left as soon as the first image arrived: on a quiet machine the whole
  // send takes well under a second, so a fixed wait could see it end.
  for (let i = 0; i < 1500 && filesBelow(incoming).length <= before; i++) await page.waitForTimeout(20);
  const arrivedWhenLeft = filesBelow(incoming).length - before;
  await page.goto(t.url('kv1=hp'), { waitUntil: 'load' });
  // Left half-way: some images but far from all had arrived. The Send's
  // own request, abandoned by leaving, may show as a failed request: that
  // one is expected, any other is not.
  t.check('the Send page was left while it loaded', arrivedWhenLeft > 0 && arrivedWhenLeft < IMAGES,
    `${arrivedWhenLeft} of ${IMAGES} images had arrived`);
  const abandoned = t.problems.findIndex((p) => /^request failed: .*\/qxportal\.exe$/.test(p));
  if (abandoned >= 0) t.problems.splice(abandoned, 1);

  await until(() => filesBelow(incoming).length >= before + IMAGES, 180000);
  t.check('receiver STORE2 stored the 290 images after the page was left',
    filesBelow(incoming).length === before + IMAGES, `${before} before, ${filesBelow(incoming).length} now`);
  let row = '';
  for (const end = Date.now() + 60000; Date.now() < end;) {
    await page.goto(t.url('kv1=transfers'), { waitUntil: 'load' });
    row = await page.innerText('table.transfers tbody tr:first-child');
    if (/\tcompleted\t/.test(row)) break;
    await page.waitForTimeout(500);
  }
  t.check('Transfers: the job completed, 290 sent', /\tsend\tSTORE2\tcompleted\t290\t0\t0\t/.test(row), row);
  await t.shot(page, 'transfers');
};
