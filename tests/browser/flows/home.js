// home.js: the home page with live checks: the receivers and the destination
// that answers are running, the other destination is down, one has no check;
// each status has a badge colour of its own; the receiver's log is served.
'use strict';

module.exports = async function home(t) {
  const page = await t.open('kv1=main');
  await t.submit(page, 'a.button[href*="kv2=check"]');
  await t.frame(page, 'home with checks');
  const rows = await page.$$eval('table.status-table tbody tr', (trs) => trs.map((tr) => [
    tr.cells[0].innerText.trim(), tr.querySelector('.status').dataset.status]));
  const text = rows.map((r) => r.join('=')).join(',');
  t.check('live status of destinations and receivers',
    text === 'ARCHIVE_MAIN=running,OFFSITE_PACS=down,FILM_PRINTER=echo not configured,STORE1=running,STORE2=running',
    text);
  await t.shot(page, 'home');

  // One colour per status: running, down, unknown and "echo not configured".
  const colourOf = (p, status) => p.$eval(`.status[data-status="${status}"]`, (e) => getComputedStyle(e).backgroundColor);
  const colours = {
    running: await colourOf(page, 'running'),
    down: await colourOf(page, 'down'),
    'echo not configured': await colourOf(page, 'echo not configured'),
  };
  const unchecked = await t.open('kv1=hp');
  colours.unknown = await colourOf(unchecked, 'unknown');
  t.check('status badges coloured, one colour per status', new Set(Object.values(colours)).size === 4,
    JSON.stringify(colours));

  // The receiver's log, linked from its row.
  const href = await page.$eval('table.receivers a.log', (a) => a.href);
  const log = await page.request.get(href);
  const logText = await log.text();
  t.check('receiver log served with the checks in it', log.status() === 200 && logText.includes('Echo'),
    `${log.status()} ${logText.slice(0, 200)}`);
};
