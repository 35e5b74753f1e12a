// send.js: query a Cyrillic patient name in every location, tick one series,
// choose STORE2 and "Send": STORE2 takes many files per call, so one send
// command for the series, a "Sent" line per image, and the receiver has the
// series' images in its output directory afterwards.
'use strict';
const fs = require('fs');
const { filesBelow, until } = require('../lib');

module.exports = async function send(t) {
  const incoming = t.drive('d', 'Incoming', 'STORE2');
  const before = filesBelow(incoming).length;
  const page = await t.open('kv1=query');
  await page.fill('[name=patient_name]', 'ИВАНОВА');
  await page.fill('[name=series_number]', '2');
  await t.submit(page, 'button[name=qryex]');
  const rows = await page.$$eval('table.results tbody tr', (trs) => trs.map((tr) => tr.cells[1].innerText.trim()));
  t.check('result: series 2 of both studies of ИВАНОВА^МАРИЯ', rows.length === 2 && rows.every((r) => r === 'ИВАНОВА^МАРИЯ'),
    rows.join(','));
  await page.check('table.results tbody tr:first-child input[type=checkbox]');
  await page.selectOption('select[name=AET_selection]', { label: 'STORE2' });
  await t.submit(page, 'button[name=qryexdata][value=Send]');
  t.checkSubmitted('send', ['AET_selection', 'export_path', 'qryexdata']);
  const sent = Object.fromEntries(t.lastSubmission().fields);
  t.check('send: receiver by its position, operation by the button', sent.AET_selection === '1' && sent.qryexdata === 'Send',
    JSON.stringify(sent));
  await t.frame(page, 'send');
  const body = await page.innerText('main');
  const commands = (body.match(/Send command storescu .* with images 1 to 6 of 6 \(call 1 of 1\)/g) || []).length;
  t.check('send: one send command for the series', commands === 1, body.slice(0, 800));
  const sentLines = (body.match(/^Sent d:\\/gm) || []).length;
  t.check('send: a line per image handed over', sentLines === 6, body.slice(0, 1200));
  t.check('send: series send completed', body.includes('Series send completed'));
  await t.shot(page, 'send');

  const arrived = await until(() => filesBelow(incoming).length >= before + 6 && filesBelow(incoming));
  const now = filesBelow(incoming);
  t.check('receiver STORE2 stored the six images', now.length === before + 6, `${before} before, ${now.length} now`);
  t.check('received files are DICOM files', (arrived || []).every((f) => {
    const head = Buffer.alloc(132);
    const fd = fs.openSync(`${incoming}/${f}`, 'r');
    fs.readSync(fd, head, 0, 132, 0);
    fs.closeSync(fd);
    return head.toString('latin1', 128, 132) === 'DICM';
  }));
};
