// queries.js: the attribute query searches one location by DICOM attributes
// of each series' first image, and its rows act like the index query's
// ("View" shows the pictures); the replace query re-indexes a directory and
// lists the series with a "*" in their names (none in the demo archive).
'use strict';

module.exports = async function queries(t) {
  const page = await t.open('kv1=queryatt');
  await page.selectOption('select[name=fs]', { label: 'DB2' });
  await page.fill('[name=att_00100010]', 'ПЕТРОВ');
  await page.fill('[name=att_00080060]', 'MR');
  await t.submit(page, 'button[name=qryexatt]');
  t.checkSubmitted('attribute query', ['att_00100010', 'att_00080060', 'fs', 'qryexatt']);
  t.check('attribute query: location by its section name', Object.fromEntries(t.lastSubmission().fields).fs === '2');
  await t.frame(page, 'attribute result');
  const text = await page.innerText('main');
  t.check('attribute query: the search lines', text.includes("Search Attribute: PatientName (0010,0010) = 'ПЕТРОВ'") &&
    text.includes("(0008,0060) = 'MR'"), text.slice(0, 300));
  const rows = await page.$$eval('table.results tbody tr', (trs) => trs.map((tr) => tr.cells[1].innerText.trim()));
  t.check('attribute query: the four series of ПЕТРОВ^СЕРГЕЙ', rows.length === 4 && rows.every((r) => r === 'ПЕТРОВ^СЕРГЕЙ'),
    rows.join(','));
  await t.shot(page, 'queryatt-result');
  await page.check('table.results tbody tr:last-child input[type=checkbox]');
  await t.submit(page, 'button[name=qryexdata][value=View]');
  t.checkSubmitted('attribute view', ['AET_selection', 'export_path', 'qryexdata']);
  const view = await page.innerText('main');
  t.check('attribute view: the ticked series', view.includes('Patient Name ПЕТРОВ^СЕРГЕЙ, Study 2, Series 2'),
    view.slice(0, 400));
  await t.checkPictures(page, 'attribute view', 6);

  const replace = await t.open('kv1=queryreplace');
  await replace.fill('[name=directory]', 'd:\\Archive\\DB2');
  await t.submit(replace, 'button[name=qryexrep]');
  t.checkSubmitted('replace query', ['directory', 'qryexrep']);
  await t.frame(replace, 'replace result');
  const marked = await replace.$$eval('table.results tbody tr', (trs) => trs.length);
  t.check('replace query: no marked series in the demo archive', marked === 0, String(marked));
  await t.shot(replace, 'queryreplace-result');
};
