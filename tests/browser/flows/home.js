// home.js: the home page with live checks: the receivers and the destination
// that answers are running, the other destination is down, one has no check;
// each status has a badge colour of its own; the receiver's log is served.
'use strict';
const fs = require('fs');

// Local addresses on which something listens on the given TCP port.
function listeners(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const found = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && f[3] === '0A' && f[1].endsWith(':' + hex)) found.push(f[1].split(':')[0]);
    }
  }
  return found;
}

module.exports = async function home(t) {
  const page = await t.open('kv1=main');
  await t.submit(page, 'a.button[href*="kv2=check"]');
  await t.frame(page, 'home with checks');
  const rows = await page.$$eval('table.status-table tbody tr', (trs) => trs.map((tr) => [
    tr.cells[0].innerText.trim(), tr.querySelector('.status').dataset.status]));
  const text = rows.map((r) => r.join('=')).join(',');
  t.check('live status of destinations and receivers',
    text === 'ARCHIVE_MAIN=running,OFFSITE_PACS=down,FILM_PRINTER=echo not configured,STORE1=running,STORE2=running,STORE3=running',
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

  // The receivers listen on the loopback address only.
  const [store1, store2] = (process.env.QX_BROWSER_PORTS || '').split(/\s+/).map(Number);
  for (const port of [store1, store2]) {
    const addresses = listeners(port);
    t.check(`receiver on port ${port} listens on 127.0.0.1 only`,
      addresses.length > 0 && addresses.every((a) => a === '0100007F'), addresses.join(','));
  }

  // The receiver's log, linked from its row.
  const href = await page.$eval('table.receivers a.log', (a) => a.href);
  const log = await page.request.get(href);
  const logText = await log.text();
  t.check('receiver log served with the checks in it', log.status() === 200 && logText.includes('Echo'),
    `${log.status()} ${logText.slice(0, 200)}`);
};
