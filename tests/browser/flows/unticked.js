// unticked.js: every form that acts on ticked rows stops a submit with
// nothing ticked and says what to tick, without asking the console.
'use strict';

async function pressAndStay(t, page, selector, expected, what) {
  const url = page.url();
  const posts = t.submissions.length;
  await page.click(selector);
  const note = await page.waitForSelector('p.unticked', { timeout: 5000 }).then((n) => n.innerText()).catch(() => '');
  t.check(`${what}: a message says what to tick`, note === expected, note);
  t.check(`${what}: nothing submitted`, t.submissions.length === posts && page.url() === url,
    `${t.submissions.length - posts} submissions`);
}

module.exports = async function unticked(t) {
  const results = await t.open('kv1=query');
  await t.submit(results, 'button[name=qryex]');
  for (const [value, verb] of [['View', 'view'], ['Export', 'export'], ['Send', 'send']]) {
    await pressAndStay(t, results, `button[name=qryexdata][value=${value}]`,
      `No series ticked: tick the rows of the series to ${verb} in the result list, then press ${value} again.`,
      `query result ${value}`);
  }
  const db = await t.open('kv1=db');
  await pressAndStay(t, db, 'button[name=dbex]',
    'No location ticked: tick the database locations to browse, then press Browse again.', 'database Browse');
  const tc = await t.open('kv1=tc');
  const nothingToRun = 'Nothing to run: tick at least one use case and one receiver, then press Run again.';
  await pressAndStay(t, tc, 'button[name=tc]', nothingToRun, 'test center Run with nothing');
  await tc.check('input[name=tuc_0]');
  await pressAndStay(t, tc, 'button[name=tc]', nothingToRun, 'test center Run without a receiver');
  await tc.uncheck('input[name=tuc_0]');
  await tc.check('input[name=aet_0]');
  await pressAndStay(t, tc, 'button[name=tc]', nothingToRun, 'test center Run without a use case');
  await t.shot(tc, 'tc-unticked');
};
