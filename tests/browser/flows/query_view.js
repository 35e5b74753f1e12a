// query_view.js: query by a non-ASCII patient name in one location with the
// date pickers set, tick two series of the result, "View": the pictures of
// both series, decoded by the browser.
'use strict';

module.exports = async function queryView(t) {
  const page = await t.open('kv1=query');
  await page.fill('[name=patient_name]', 'MÜLLER');
  await page.fill('[name=studate_min]', '2024-01-01');
  await page.fill('[name=studate_max]', '2024-12-31');
  await page.selectOption('select[name=fs]', { label: 'DB1' });
  await t.shot(page, 'query-form');
  await t.submit(page, 'button[name=qryex]');
  t.checkSubmitted('query', ['patient_name', 'study_description', 'series_description', 'study_id', 'studate_min',
    'studate_max', 'series_number', 'fs', 'qryex']);
  const sent = Object.fromEntries(t.lastSubmission().fields);
  t.check('query: dates sent as YYYY-MM-DD, location by its number',
    sent.studate_min === '2024-01-01' && sent.studate_max === '2024-12-31' && sent.fs === '1', JSON.stringify(sent));

  const rows = await page.$$eval('table.results tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
  t.check('result: the six series of MÜLLER^ANNA in DB1', rows.length === 6 && rows.every((r) => r[1] === 'MÜLLER^ANNA' && r[7] === '1'),
    JSON.stringify(rows));

  const boxes = await page.$$('table.results tbody input[type=checkbox]');
  await boxes[0].check();
  await boxes[1].check();
  await t.shot(page, 'query-result');
  const names = await page.$$eval('table.results tbody input:checked', (bs) => bs.map((b) => b.name));
  await t.submit(page, 'button[name=qryexdata][value=View]');
  t.checkSubmitted('view', [...names, 'AET_selection', 'export_path', 'qryexdata']);
  t.check('view: the button names the operation', Object.fromEntries(t.lastSubmission().fields).qryexdata === 'View');
  await t.frame(page, 'view');
  const body = await page.innerText('main');
  t.check('view: both series loaded', (body.match(/Series load completed/g) || []).length === 2, body.slice(0, 500));
  t.check('view: the patient line', body.includes('Patient Name MÜLLER^ANNA, Study 1, Series 1'));
  await t.checkPictures(page, 'view', 16);
  await t.shot(page, 'series-view');
};
