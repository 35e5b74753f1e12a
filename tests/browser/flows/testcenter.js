// testcenter.js: tick a use case and a receiver and run: the send command's
// output is shown in the page and the receiver stored the use case's files.
'use strict';
const { filesBelow, until } = require('../lib');

module.exports = async function testcenter(t) {
  const incoming = t.drive('d', 'Incoming', 'STORE1');
  const before = filesBelow(incoming).length;
  const page = await t.open('kv1=tc');
  const cases = await page.$$eval('table.usecases:not(.tc-receivers) tbody tr', (trs) => trs.map((tr) => tr.innerText.trim()));
  t.check('tc: the use cases', cases.join(',') === 'd:\\TestData\\CT_small,d:\\TestData\\MR_small', cases.join(','));
  const receivers = await page.$$eval('.tc-receivers label', (ls) => ls.map((l) => l.innerText.trim()));
  t.check('tc: the receivers', receivers.join(',') === 'STORE1,STORE2,STORE3', receivers.join(','));
  await page.check('input[name=tuc_0]');
  await page.check('input[name=aet_0]');
  await t.shot(page, 'tc');
  await t.submit(page, 'button[name=tc]');
  t.checkSubmitted('tc', ['tuc_0', 'aet_0', 'tc']);
  await t.frame(page, 'test center run');
  const body = await page.innerText('main');
  t.check('run: the send line', body.includes('Send d:\\TestData\\CT_small to storescu'), body.slice(0, 400));
  t.check('run: the command output', body.includes('Sending file') && body.includes('Releasing Association'),
    body.slice(0, 1200));
  t.check('run: nothing queued', !body.includes('Added job to queue'));
  await t.shot(page, 'tc-run');
  await until(() => filesBelow(incoming).length >= before + 5);
  t.check('receiver STORE1 stored the five files of the use case', filesBelow(incoming).length === before + 5,
    `${before} before, ${filesBelow(incoming).length} now`);
};
