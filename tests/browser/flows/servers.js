// servers.js: "Stop servers" ends the receivers and the home page that
// follows shows them down; "Restart servers" starts them again (new
// processes) and the home page that follows shows them running.
'use strict';
const { processesOf, until } = require('../lib');

async function receiverStatus(page) {
  return page.$$eval('table.receivers tbody tr', (trs) => trs.map((tr) =>
    `${tr.cells[0].innerText.trim()}=${tr.querySelector('.status').dataset.status}`).join(','));
}

module.exports = async function servers(t) {
  const before = processesOf(t.install, t.receivers);
  t.check('three receivers run before', before.length === 3, before.join(','));

  const page = await t.open('kv1=hp');
  // The menu leads to a page that says what will happen; its button posts.
  await t.submit(page, 'nav.menu a[href$="kv2=stop"]');
  const asked = await page.innerText('main');
  t.check('stop: asked first, nothing stopped yet', asked.includes('Stop servers?') &&
    processesOf(t.install, t.receivers).length === 3, asked.slice(0, 300));
  await t.shot(page, 'confirm-stop');
  await t.submit(page, 'main form button[type=submit]');
  await t.frame(page, 'stop');
  const stopped = await page.innerText('main');
  t.check('stop: one line per receiver', t.receivers.every((r) => stopped.includes(`Stopping ${r}...`)), stopped.slice(0, 300));
  t.check('stop: the home page follows with receivers down', (await receiverStatus(page)) === 'STORE1=down,STORE2=down,STORE3=down',
    await receiverStatus(page));
  t.check('stop: no receiver process left', (await until(() => processesOf(t.install, t.receivers).length === 0, 5000)));
  await t.shot(page, 'stop');

  await t.submit(page, 'nav.menu a[href$="kv2=restart"]');
  await t.submit(page, 'main form button[type=submit]');
  await t.frame(page, 'restart');
  const restarted = await page.innerText('main');
  t.check('restart: one start line per receiver', t.receivers.every((r) => restarted.includes(`Starting ${r} `)),
    restarted.slice(0, 500));
  t.check('restart: the home page follows with receivers running',
    (await receiverStatus(page)) === 'STORE1=running,STORE2=running,STORE3=running', await receiverStatus(page));
  const after = processesOf(t.install, t.receivers);
  t.check('restart: three new receiver processes', after.length === 3 && after.every((p) => !before.includes(p)),
    `${before.join(',')} -> ${after.join(',')}`);
  await t.shot(page, 'restart');
};
