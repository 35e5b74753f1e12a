// accessibility.js: every page at desktop (1366 px) and phone (390 px) width
// checked with axe-core for WCAG 2 A/AA rules: no serious or critical
// finding. On the phone the menu folds behind its button and pages do not
// scroll sideways. Screenshots of both widths go to the artifacts directory.
'use strict';
const fs = require('fs');

const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Pages reached by a link, and result pages reached through their forms.
const PAGES = [
  ['main', 'kv1=main'], ['hp', 'kv1=hp&kv2=check'], ['rec', 'kv1=rec'], ['dest', 'kv1=dest'],
  ['rules', 'kv1=aet&kv2=STORE1'], ['db', 'kv1=db'], ['query', 'kv1=query'], ['queryatt', 'kv1=queryatt'],
  ['queryCD', 'kv1=queryCD'], ['queryreplace', 'kv1=queryreplace'], ['tc', 'kv1=tc'], ['restore', 'kv1=restore'],
  ['queue', 'kv1=queue'], ['confirm-restart', 'kv1=confirm&kv2=restart'],
];
const FORMS = [
  ['query-result', 'kv1=query', 'button[name=qryex]'],
  ['medium-result', 'kv1=queryCD', 'button[name=qryexcd]', async (page) => page.fill('input[name=fs]', 'e:\\')],
  ['database-tree', 'kv1=db', 'button[name=dbex]', async (page) => page.check('input[name=db_1]')],
];

async function axeFindings(page) {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa'] },
  }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}

async function checkPage(t, page, name, width) {
  const findings = await axeFindings(page);
  t.check(`${name} at ${width} px: no serious or critical axe finding`, findings.length === 0, findings.join('; '));
  if (width < 500) {
    const menuShown = await page.$eval('nav.menu', (n) => getComputedStyle(n).display !== 'none');
    t.check(`${name} at ${width} px: the menu is folded`, !menuShown);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    t.check(`${name} at ${width} px: no sideways scrolling`, wide <= width + 1, String(wide));
  }
  await t.shot(page, `${width}-${name}`);
}

module.exports = async function accessibility(t) {
  for (const width of [1366, 390]) {
    const size = { width, height: width < 500 ? 844 : 900 };
    for (const [name, query] of PAGES) {
      const page = await t.newPage();
      await page.setViewportSize(size);
      await t.open(query, page);
      await checkPage(t, page, name, width);
      await page.close();
    }
    for (const [name, query, button, fill] of FORMS) {
      const page = await t.newPage();
      await page.setViewportSize(size);
      await t.open(query, page);
      if (fill) await fill(page);
      await t.submit(page, button);
      await checkPage(t, page, name, width);
      await page.close();
    }
  }
  // The folded menu opens with its button.
  const phone = await t.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await t.open('kv1=main', phone);
  await phone.click('label.menu-button');
  t.check('phone: the menu button opens the menu',
    await phone.$eval('nav.menu', (n) => getComputedStyle(n).display !== 'none'));
  await t.shot(phone, '390-menu-open');
};
