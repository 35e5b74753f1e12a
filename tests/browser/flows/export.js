// export.js: "Export" of a ticked series into a directory typed into the
// form: one file per image named after its SOP Instance UID, the same bytes
// as the archive's file; a second export copies nothing.
'use strict';
const fs = require('fs');
const path = require('path');
const { filesBelow } = require('../lib');

module.exports = async function exportFlow(t) {
  const target = t.drive('d', 'Export', 'browser');
  const page = await t.open('kv1=query');
  // Letters A-Z match in any case; other letters as they are.
  await page.fill('[name=patient_name]', 'schÄfer');
  await page.fill('[name=series_description]', 'series 3');
  await page.fill('[name=study_id]', '2');
  await t.submit(page, 'button[name=qryex]');
  const rows = await page.$$eval('table.results tbody tr', (trs) => trs.length);
  t.check('result: one series of SCHÄFER^JÖRG', rows === 1, String(rows));
  await page.check('table.results tbody input[type=checkbox]');
  await page.fill('[name=export_path]', 'd:\\Export\\browser');
  await t.submit(page, 'button[name=qryexdata][value=Export]');
  t.checkSubmitted('export', ['export_path', 'AET_selection', 'qryexdata']);
  await t.frame(page, 'export');
  const body = await page.innerText('main');
  const copies = [...body.matchAll(/Copy (\S+) to (\S+)/g)];
  t.check('export: eight copies reported', copies.length === 8, body.slice(0, 600));
  t.check('export: series copy completed', body.includes('Series copy completed'));
  await t.shot(page, 'export');

  const files = filesBelow(target);
  t.check('export: eight files named <SOP Instance UID>.dcm', files.length === 8 && files.every((f) => /^2\.25\.\d+\.dcm$/.test(f)),
    files.join(','));
  // Gateway paths d:\... of the page as host paths of the installation.
  const host = (p) => path.join(t.install, 'drives', p[0].toLowerCase(), ...p.slice(3).split(/[\\/]/));
  const differing = copies.filter(([, from, to]) => {
    try { return !fs.readFileSync(host(from)).equals(fs.readFileSync(host(to))); } catch (err) { return true; }
  });
  t.check('export: each file the same bytes as the archive file', differing.length === 0,
    differing.map(([, from, to]) => `${host(from)} ${host(to)}`).join('; '));

  const again = await t.open('kv1=query');
  await again.fill('[name=patient_name]', 'SCHÄFER');
  await again.fill('[name=series_description]', 'series 3');
  await again.fill('[name=study_id]', '2');
  await t.submit(again, 'button[name=qryex]');
  await again.check('table.results tbody input[type=checkbox]');
  await again.fill('[name=export_path]', 'd:\\Export\\browser');
  await t.submit(again, 'button[name=qryexdata][value=Export]');
  const second = await again.innerText('main');
  t.check('export again: nothing copied twice', !second.includes('Copy ') && second.includes('Series copy completed'),
    second.slice(0, 400));
};
