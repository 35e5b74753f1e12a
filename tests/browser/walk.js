// walk.js: walks the console's pages that change nothing and checks what a
// person would see: the tables of each page and the fields of each form.
// Screenshots of each page go to the artifacts directory.
'use strict';

async function tableTexts(page, selector) {
  return page.$$eval(selector, (rows) => rows.map((r) => r.innerText.trim()));
}

module.exports = async function walk(t) {
  const visit = async (name, query, checks) => {
    const page = await t.open(query);
    await checks(page);
    await t.shot(page, name);
    await page.close();
  };

  await visit('main', 'kv1=main', async (page) => {
    t.check('main: overview heading', (await page.textContent('h1')).includes('Gateway overview'));
    const cards = await page.$$eval('.grid a.card', (as) => as.length);
    t.check('main: activity cards', cards >= 8, String(cards));
    t.check('main: no status tables', (await page.$$('table')).length === 0);
  });

  await visit('rec', 'kv1=rec', async (page) => {
    const captions = await tableTexts(page, 'table.config caption');
    t.check('rec: one table per receiver', JSON.stringify(captions) === JSON.stringify(['STORE1', 'STORE2', 'STORE3']),
      captions.join(','));
    const items = await tableTexts(page, 'table.config tbody th');
    for (const item of ['EchoCheck', 'LogFile', 'Command', 'WorkingDirectory', 'ProcessName', 'SendCommand']) {
      t.check(`rec: item ${item} shown`, items.includes(item), items.join(','));
    }
    const shaded = await page.$$eval('table.config tbody tr', (rows) => rows.map((r) => r.hasAttribute('bgcolor')));
    t.check('rec: rows alternate across tables', shaded.every((s, i) => s === (i % 2 === 0)), shaded.join(','));
  });

  await visit('dest', 'kv1=dest', async (page) => {
    const captions = await tableTexts(page, 'table.config caption');
    t.check('dest: one table per destination', captions.join(',') === 'ARCHIVE_MAIN,OFFSITE_PACS,FILM_PRINTER',
      captions.join(','));
  });

  await visit('hp', 'kv1=hp', async (page) => {
    const statuses = await page.$$eval('table.status-table .status', (s) => s.map((e) => e.dataset.status));
    t.check('hp: destination and receiver statuses without checks',
      JSON.stringify(statuses) === JSON.stringify(['unknown', 'unknown', 'echo not configured', 'unknown', 'unknown', 'unknown']),
      statuses.join(','));
    const aets = await tableTexts(page, 'table.aet tbody tr');
    t.check('hp: application entities without comments', aets.length === 5 && aets[0].startsWith('STORE1'),
      aets.join('|'));
    const locations = await tableTexts(page, 'table.locations tbody tr');
    t.check('hp: database locations', locations.length === 2 && locations[0].includes('DB1'), locations.join('|'));
    const logs = await page.$$eval('table.receivers a.log', (as) => as.map((a) => a.getAttribute('href')));
    t.check('hp: receiver log links', JSON.stringify(logs) === JSON.stringify(['/QX/log/STORE1.log', '/QX/log/STORE2.log', '/QX/log/STORE3.log']),
      logs.join(','));
  });

  // Forms carry the fields their actions read.
  const forms = [
    ['query', 'kv1=query', ['patient_name', 'study_description', 'series_description', 'study_id', 'studate_min',
      'studate_max', 'series_number', 'fs', 'qryex']],
    ['queryatt', 'kv1=queryatt', ['att_00100010', 'att_00100020', 'att_00100040', 'att_00080060', 'att_00081030',
      'att_0008103E', 'att_00180015', 'fs', 'qryexatt']],
    ['queryCD', 'kv1=queryCD', ['fs', 'qryexcd']],
    ['queryreplace', 'kv1=queryreplace', ['directory', 'qryexrep']],
    ['db', 'kv1=db', ['db_1', 'db_2', 'dbex']],
    ['tc', 'kv1=tc', ['tuc_0', 'tuc_1', 'aet_0', 'aet_1', 'tc']],
  ];
  for (const [name, query, fields] of forms) {
    await visit(name, query, async (page) => {
      const names = await page.$$eval('main [name]', (els) => els.map((e) => e.getAttribute('name')));
      const missing = fields.filter((f) => !names.includes(f));
      t.check(`${name}: form fields`, missing.length === 0, 'missing ' + missing.join(','));
    });
  }
  await visit('query-defaults', 'kv1=query', async (page) => {
    const values = await page.$$eval('select[name=fs] option', (os) => os.map((o) => o.value));
    t.check('query: all locations first, then each location', values.join(',') === '-1,1,2', values.join(','));
    const dates = await page.$$eval('input[type=date]', (els) => els.map((e) => e.name));
    t.check('query: date pickers for the study date range', dates.join(',') === 'studate_min,studate_max',
      dates.join(','));
    t.check('query: date range spans every study',
      (await page.inputValue('[name=studate_min]')) === '1900-01-01' &&
      (await page.inputValue('[name=studate_max]')) === '2099-12-31');
    await t.submit(page, 'button[name=qryex]');
    t.checkSubmitted('query', ['patient_name', 'study_description', 'series_description', 'study_id', 'studate_min',
      'studate_max', 'series_number', 'fs', 'qryex']);
    const rows = await page.$$eval('table.results tbody tr', (trs) => trs.length);
    t.check('query result: every series of the archive', rows === 39, String(rows));
    const receivers = await page.$$eval('select[name=AET_selection] option', (os) => os.map((o) => o.textContent));
    t.check('query result: receivers to send to', receivers.join(',') === 'STORE1,STORE2,STORE3', receivers.join(','));
    const buttons = await page.$$eval('button[name=qryexdata]', (bs) => bs.map((b) => b.value));
    t.check('query result: View, Export, Send', buttons.join(',') === 'View,Export,Send', buttons.join(','));
    t.check('query result: export directory field', (await page.$$('input[name=export_path]')).length === 1);
    // One in the table head, one above the table for phones (which hide the head).
    t.check('query result: select-all box', (await page.$$('input[data-select-all]')).length === 2);
    await page.check('thead input[data-select-all]');
    const ticked = await page.$$eval('table.results tbody input[type=checkbox]', (bs) => bs.filter((b) => b.checked).length);
    t.check('query result: select all ticks every row', ticked === rows, `${ticked} of ${rows}`);
    await page.uncheck('thead input[data-select-all]');
    const left = await page.$$eval('table.results tbody input[type=checkbox]', (bs) => bs.filter((b) => b.checked).length);
    t.check('query result: and clears them again', left === 0, String(left));
  });
  await visit('idxgen', 'kv1=idxgen', async (page) => {
    const text = await page.innerText('main');
    t.check('idxgen: both locations indexed', text.includes('Loading images from DB1, d:\\Archive\\DB1...') &&
      text.includes('Loading images from DB2, d:\\Archive\\DB2...') &&
      text.includes('Write 39 records to file d:\\HalvornRoot\\FDB\\dblocations.dat'), text);
  });
  await visit('idxgen2', 'kv1=idxgen2', async (page) => {
    const text = await page.innerText('main');
    t.check('idxgen2: one line per location', (text.match(/Recreating index for DB\d/g) || []).length === 2, text);
  });
  await visit('queryatt-locations', 'kv1=queryatt', async (page) => {
    const values = await page.$$eval('select[name=fs] option', (os) => os.map((o) => o.value));
    t.check('queryatt: only real locations', values.join(',') === '1,2', values.join(','));
  });
  await visit('rules', 'kv1=aet&kv2=STORE1', async (page) => {
    const captions = await tableTexts(page, 'table.config caption');
    t.check('rules: one table per rule', captions.length === 3, captions.join(','));
  });
  await visit('qrconf', 'kv1=hp', async (page) => {
    await t.submit(page, 'table.qr button');
    const text = await page.textContent('.filelines');
    t.check('qrconf: the listed file without comment lines', text.includes('QXARCHIVE') && !text.includes('#'), text);
  });
};
