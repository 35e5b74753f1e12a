// flows.js: runs the browser flows against a served demo installation.
//   node flows.js <base url> <artifacts dir> [flow ...]
// Environment: QX_BROWSER_INSTALL (the installation's directory, to look at
// the files the console writes), QX_BROWSER_RECEIVERS (the receivers'
// program names). Each flow is its own block: a failure in one is reported
// and the next one runs. Exit status 0 when every check passed.
'use strict';
const fs = require('fs');
const { Run } = require('./lib');

const FLOWS = [
  ['walk', require('./walk')],
  ['home', require('./flows/home')],
  ['query-view', require('./flows/query_view')],
  ['send', require('./flows/send')],
  ['export', require('./flows/export')],
  ['database', require('./flows/database')],
  ['database-both', require('./flows/database').both],
  ['medium', require('./flows/medium')],
  ['queries', require('./flows/queries')],
  ['testcenter', require('./flows/testcenter')],
  ['restore', require('./flows/restore')],
  ['cross-origin', require('./flows/cross_origin')],
  ['progress', require('./flows/progress')],
  ['transfers', require('./flows/transfers')],
  ['repeat', require('./flows/repeat')],
  ['unticked', require('./flows/unticked')],
  ['servers', require('./flows/servers')],
  ['accessibility', require('./flows/accessibility')],
  ['console', require('./flows/console')],
];

const [base, artifacts, ...only] = process.argv.slice(2);
if (!base || !artifacts || !process.env.QX_BROWSER_INSTALL) {
  console.error('usage: QX_BROWSER_INSTALL=<dir> node flows.js <base url> <artifacts dir> [flow ...]');
  process.exit(2);
}
const unknown = only.filter((name) => !FLOWS.some(([n]) => n === name));
if (unknown.length) {
  console.error(`unknown flow ${unknown.join(', ')}; flows: ${FLOWS.map(([n]) => n).join(' ')}`);
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });

(async () => {
  const run = new Run(base, artifacts, process.env.QX_BROWSER_INSTALL);
  run.receivers = (process.env.QX_BROWSER_RECEIVERS || '').split(/\s+/).filter(Boolean);
  try {
    await run.start();
    // The gateway comes up the way an operator brings it up: the console's
    // "restart" starts the receivers of Receivers.conf.
    // Posted as the console's own form would be (a fetch says it is one:
    // Sec-Fetch-Mode), so that it acts.
    const started = await fetch(run.url(''), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: base },
      body: 'kv1=restart',
    });
    const body = await started.text();
    // Each checked row's status follows the tables, as the check ends.
    const running = body.split('<template class="status-fill" data-table="receivers"').slice(1)
      .filter((fill) => fill.slice(0, fill.indexOf('</template>')).includes('data-status="running">running</span>')).length;
    run.check('setup: the console starts the three receivers', running === 3, body.slice(body.indexOf('<main'), 2000));
    for (const [name, flow] of FLOWS) {
      if (only.length === 0 || only.includes(name)) await run.runFlow(name, flow);
    }
  } finally {
    await run.stop();
  }
  console.log(`${run.passed} passed, ${run.failed} failed`);
  process.exit(run.failed === 0 ? 0 : 1);
})().catch((err) => {
  console.error(err);
  console.log('browser flows: FAILED before the end');
  process.exit(1);
});
