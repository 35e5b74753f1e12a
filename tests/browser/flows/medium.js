// medium.js: the medium query lists the series of the DICOMDIR medium e:\,
// and "View" of a ticked series shows its pictures.
'use strict';

module.exports = async function medium(t) {
  const page = await t.open('kv1=queryCD');
  await page.fill('[name=fs]', 'e:\\');
  await t.submit(page, 'button[name=qryexcd]');
  t.checkSubmitted('medium query', ['fs', 'qryexcd']);
  const rows = await page.$$eval('table.results tbody tr', (trs) => trs.map((tr) => tr.cells[1].innerText.trim()));
  t.check('medium: six series of three patients', rows.length === 6 &&
    ['BERGER^KLARA', 'NOVAK^PAVEL', 'ROSSI^GIULIA'].every((n) => rows.includes(n)), rows.join(','));
  const names = await page.$$eval('table.results tbody input[type=checkbox]', (bs) => bs.map((b) => b.name));
  t.check('medium: check boxes name the series key', names.every((n) => /^cb_2\.25\.\d+$/.test(n)), names.join(','));
  await t.shot(page, 'medium-result');
  await page.check('table.results tbody tr:nth-child(3) input[type=checkbox]');
  await t.submit(page, 'button[name=qrycddata][value=View]');
  t.checkSubmitted('medium view', ['fs', 'qrycddata', names[2]]);
  t.check('medium view: the directory travels with the selection',
    Object.fromEntries(t.lastSubmission().fields).fs === 'e:\\');
  await t.frame(page, 'medium view');
  await t.checkPictures(page, 'medium view', 4);
  await t.shot(page, 'medium-view');
};
