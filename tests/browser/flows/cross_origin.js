// cross_origin.js: a page served from another port of 127.0.0.1 tries to
// drive the console the ways a hostile page can (an <img>, a link, an
// auto-submitted GET form, POST forms) against stop, export, send and the
// test-center run. Nothing runs: the receivers keep running, no export
// directory appears, nothing is stored, and each page the browser shows says
// why. Through the console's host name over plain HTTP (where browsers send
// no fetch metadata) a no-referrer <img>, a form GET and a link only get the
// confirmation page, and so does an address typed into the browser
// (Sec-Fetch-Site: none); the confirmation's button runs it, and a script's
// GET on loopback still acts.
'use strict';
const http = require('http');
const { filesBelow, processesOf, HOST_NAME } = require('../lib');

// Serves pages by path, on a free port of 127.0.0.1; stopped by the flow.
function startForeignSite(pages) {
  const server = http.createServer((req, res) => {
    const body = pages[req.url.split('?')[0]];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body || 'not here');
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// A page whose form submits itself as soon as it is loaded.
function autoSubmit(action, method, fields) {
  const inputs = Object.entries(fields)
    .map(([n, v]) => `<input type="hidden" name="${escapeAttribute(n)}" value="${escapeAttribute(v)}">`).join('');
  return `<!DOCTYPE html><html><body><form method="${method}" action="${escapeAttribute(action)}">${inputs}</form>` +
    '<script>document.forms[0].submit()</script></body></html>';
}

module.exports = async function crossOrigin(t) {
  const exportRoot = t.drive('d', 'Export');
  const exportDirs = ['cross-img', 'cross-get', 'cross-post'];
  const incoming = [t.drive('d', 'Incoming', 'STORE1'), t.drive('d', 'Incoming', 'STORE2')];
  const stored = () => incoming.map((d) => filesBelow(d).length).join(',');
  const storedBefore = stored();
  const receiversBefore = processesOf(t.install, t.receivers);
  t.check('the three receivers run before', receiversBefore.length === 3, receiversBefore.join(','));

  const cgi = t.url('').replace(/\?$/, '');
  const exportFields = (dir) => ({ qryexdata: 'Export', cb0: 'on', cb1: 'on', export_path: `d:\\Export\\${dir}` });
  const pages = {
    '/img.html': '<!DOCTYPE html><html><body>' +
      `<img src="${escapeAttribute(t.url('kv1=stop'))}">` +
      `<img src="${escapeAttribute(t.url('qryexdata=Export&cb0=on&export_path=d:%5CExport%5Ccross-img'))}">` +
      `<img src="${escapeAttribute(t.url('tc=Run&tuc_0=on&aet_0=on'))}">` +
      `<a id="stop" href="${escapeAttribute(t.url('kv1=stop'))}">stop</a></body></html>`,
    '/get-export.html': autoSubmit(cgi, 'get', exportFields('cross-get')),
    '/post-export.html': autoSubmit(cgi, 'post', exportFields('cross-post')),
    '/post-send.html': autoSubmit(cgi, 'post', { qryexdata: 'Send', cb0: 'on', AET_selection: '1' }),
    '/post-tc.html': autoSubmit(cgi, 'post', { tc: 'Run', tuc_0: 'on', aet_0: 'on' }),
    '/get-restart.html': autoSubmit(cgi, 'get', { kv1: 'restart' }),
  };
  const site = await startForeignSite(pages);
  const foreign = `http://127.0.0.1:${site.address().port}`;
  // A foreign page's <img> of an HTML answer is blocked by the browser after
  // the request was sent; those blocked loads are what this flow expects.
  const problemsBefore = t.problems.length;
  try {
    const page = await t.newPage();
    await page.goto(`${foreign}/img.html`, { waitUntil: 'load' });
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#stop')]);
    const linked = await page.innerText('body');
    t.check('link: the console refuses and says why', linked.includes('Request refused') && !linked.includes('Stopping'),
      linked.slice(0, 300));

    for (const name of ['get-export', 'post-export', 'post-send', 'post-tc', 'get-restart']) {
      const p = await t.newPage();
      await Promise.all([
        p.waitForURL((u) => u.href.startsWith(cgi), { waitUntil: 'load' }),
        p.goto(`${foreign}/${name}.html`),
      ]);
      const body = await p.innerText('body');
      t.check(`${name}: refused with one line`, body.includes('Request refused') && !body.includes('Copy ') &&
        !body.includes('Starting ') && !body.includes('Send '), body.slice(0, 300));
    }
  } finally {
    site.close();
  }
  t.problems.splice(problemsBefore);

  const receiversAfter = processesOf(t.install, t.receivers);
  t.check('the receivers kept running (same processes)',
    receiversAfter.join(',') === receiversBefore.join(','), `${receiversBefore} -> ${receiversAfter}`);
  const made = exportDirs.filter((d) => filesBelow(`${exportRoot}/${d}`).length > 0 ||
    require('fs').existsSync(`${exportRoot}/${d}`));
  t.check('no export directory was made', made.length === 0, made.join(','));
  t.check('nothing was sent or stored', stored() === storedBefore, `${storedBefore} -> ${stored()}`);

  // Through the host name over plain HTTP: no header says where a request
  // came from, so nothing acts without the confirmation.
  const named = t.base.replace('127.0.0.1', HOST_NAME);
  const namedCgi = `${named}/QX/qxportal.exe`;
  const noReferrer = '<meta name="referrer" content="no-referrer">';
  const namedPages = {
    '/named-img.html': `<!DOCTYPE html><html><head>${noReferrer}</head><body>` +
      `<img referrerpolicy="no-referrer" src="${escapeAttribute(namedCgi + '?kv1=stop')}">` +
      `<img referrerpolicy="no-referrer" src="${escapeAttribute(namedCgi + '?qryexdata=Export&cb0=on&export_path=d:%5CExport%5Cnamed-img')}">` +
      `<a id="stop" rel="noreferrer" href="${escapeAttribute(namedCgi + '?kv1=stop')}">stop</a></body></html>`,
    '/named-get.html': autoSubmit(namedCgi, 'get', exportFields('named-get')).replace('<body>', `<head>${noReferrer}</head><body>`),
  };
  const site2 = await startForeignSite(namedPages);
  const foreign2 = `http://127.0.0.1:${site2.address().port}`;
  const problemsBefore2 = t.problems.length;
  const held = (body) => body.includes('Nothing was done yet') && !body.includes('Stopping') && !body.includes('Copy ');
  try {
    const page = await t.newPage();
    await page.goto(`${foreign2}/named-img.html`, { waitUntil: 'load' });
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#stop')]);
    const linked = await page.innerText('body');
    t.check('host name link: confirmation page, nothing done', held(linked), linked.slice(0, 300));
    const p = await t.newPage();
    await Promise.all([
      p.waitForURL((u) => u.href.startsWith(namedCgi), { waitUntil: 'load' }),
      p.goto(`${foreign2}/named-get.html`),
    ]);
    const got = await p.innerText('body');
    t.check('host name form GET: confirmation page, nothing done', held(got), got.slice(0, 300));
    // Typed into the address bar (Sec-Fetch-Site: none).
    const typed = await t.newPage();
    await typed.goto(t.url('kv1=stop'), { waitUntil: 'load' });
    const typedBody = await typed.innerText('body');
    t.check('typed stop: confirmation page, nothing done', held(typedBody), typedBody.slice(0, 300));
  } finally {
    site2.close();
  }
  t.problems.splice(problemsBefore2);
  const receiversNow = processesOf(t.install, t.receivers);
  t.check('the receivers are still the same processes',
    receiversNow.join(',') === receiversBefore.join(','), `${receiversBefore} -> ${receiversNow}`);
  const madeNamed = ['named-img', 'named-get'].filter((d) => require('fs').existsSync(`${exportRoot}/${d}`));
  t.check('no export directory through the host name', madeNamed.length === 0, madeNamed.join(','));

  // Typed into the address bar, the export waits for the confirmation's
  // button, then runs.
  const own = await t.newPage();
  await own.goto(t.url('qryexdata=Export&cb0=on&export_path=d:%5CExport%5Ccross-typed'), { waitUntil: 'load' });
  const asked = await own.innerText('main');
  t.check('typed export: confirmation first', asked.includes('Nothing was done yet') &&
    !require('fs').existsSync(`${exportRoot}/cross-typed`), asked.slice(0, 300));
  t.check('typed export: the button runs it', await t.confirmIfAsked(own));
  const body = await own.innerText('main');
  t.check('typed: the export runs', body.includes('Series copy completed') && !body.includes('Request refused'),
    body.slice(0, 300));
  t.check('typed: the copies are there', filesBelow(`${exportRoot}/cross-typed`).length > 0);

  // A script's GET on loopback (no browser header) still acts.
  const scripted = await new Promise((ok, fail) => {
    http.get(t.url('kv1=hp&kv2=check'), (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => ok(text));
    }).on('error', fail);
  });
  t.check('script GET on loopback acts (live checks ran)',
    scripted.includes('data-status="running"') && !scripted.includes('confirm-request'), scripted.slice(0, 300));
};
