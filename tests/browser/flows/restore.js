// restore.js: the restore page lists both backups with creation time, patient
// and the restore check box; the marked backup is ticked.
'use strict';

module.exports = async function restore(t) {
  const page = await t.open('kv1=restore');
  const rows = await page.$$eval('table.restore tbody tr', (trs) => trs.map((tr) => ({
    cells: [...tr.cells].map((c) => c.innerText.trim()),
    box: tr.querySelector('input[type=checkbox]') && tr.querySelector('input[type=checkbox]').name,
    checked: !!(tr.querySelector('input[type=checkbox]') || {}).checked,
  })));
  t.check('restore: two backups', rows.length === 2, JSON.stringify(rows));
  if (rows.length === 2) {
    t.check('restore: patients of the backups', rows[0].cells[1] === 'WEBER^LUKAS' && rows[1].cells[1] === 'KÖNIG^SOPHIE',
      JSON.stringify(rows));
    t.check('restore: creation times', rows.every((r) => /^\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2} \d{4}$/.test(r.cells[0])),
      rows.map((r) => r.cells[0]).join(','));
    t.check('restore: check boxes named by the backup', rows[0].box === 'cb_20240105_MR_0001' && rows[1].box === 'cb_20240212_MR_0002',
      rows.map((r) => r.box).join(','));
    t.check('restore: the marked backup is ticked, the other not', rows[0].checked && !rows[1].checked);
  }
  await t.shot(page, 'restore');
};
