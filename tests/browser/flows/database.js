// database.js: the database page's location check boxes, the tree of the
// ticked location with its non-ASCII names, and a series link of the tree:
// the images of that series, decoded by the browser.
'use strict';

module.exports = async function database(t) {
  const page = await t.open('kv1=db');
  const boxes = await page.$$eval('table.locations input[type=checkbox]', (bs) => bs.map((b) => b.name));
  t.check('db: one check box per location', boxes.join(',') === 'db_1,db_2', boxes.join(','));
  await page.check('input[name=db_2]');
  await t.shot(page, 'db');
  await t.submit(page, 'button[name=dbex]');
  t.checkSubmitted('db', ['db_2', 'dbex']);
  t.check('db: only the ticked location is sent', !t.lastSubmission().fields.some(([n]) => n === 'db_1'));
  await t.frame(page, 'tree');
  // The load lines are folded away like the request details of other pages.
  const body = await page.$eval('main details.diag', (d) => d.textContent);
  t.check('tree: load time and image count', /Loaded>>Elapsed \d+\.\d{6} sec/.test(body) && body.includes('66 images'),
    body.slice(0, 300));
  const patients = await page.$$eval('ul.tree > li.liOpen .patient', (ps) => ps.map((p) => p.textContent.trim()));
  t.check('tree: patients of DB2 with Cyrillic and Greek names',
    patients.join(',') === 'ИВАНОВА^МАРИЯ,ΠΑΠΑΔΟΠΟΥΛΟΣ^ΝΙΚΟΣ,ПЕТРОВ^СЕРГЕЙ' ||
    ['ИВАНОВА^МАРИЯ', 'ПЕТРОВ^СЕРГЕЙ', 'ΠΑΠΑΔΟΠΟΥΛΟΣ^ΝΙΚΟΣ'].every((n) => patients.includes(n)), patients.join(','));
  const links = await page.$$eval('ul.tree a', (as) => as.map((a) => a.getAttribute('href')));
  t.check('tree: one link per series', links.length === 11, String(links.length));
  t.check('tree: links to the image view of location db_2',
    links.every((h) => /^qxportal\.exe\?kv1=dbim&kv2=2\.25\.\d+&kv3=db_2$/.test(h)), links.slice(0, 2).join(' '));
  await t.shot(page, 'db-tree');

  // The first series of the Greek patient (found by exact text: a
  // case-insensitive match would fold the final sigma).
  const first = await page.$$eval('ul.tree a', (as) =>
    as.findIndex((a) => a.closest('li.liOpen').querySelector('.patient').textContent.includes('ΠΑΠΑΔΟΠΟΥΛΟΣ')));
  t.check('tree: the Greek patient has series', first >= 0);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('ul.tree a').nth(first).click()]);
  // The series' pictures are made by a program: the link asks first.
  t.check('tree link: confirmation first', await t.confirmIfAsked(page));
  await t.frame(page, 'image view');
  const view = await page.innerText('main');
  t.check('image view: device and completion', view.includes('Loading images from DB2...') &&
    view.includes('Image Load completed'), view.slice(0, 300));
  await t.checkPictures(page, 'image view', 6);
  const srcs = await page.$$eval('main img', (imgs) => imgs.map((i) => new URL(i.src).pathname));
  t.check('image view: pictures from the QX image cache', srcs.every((s) => s.startsWith('/QX/ImageCache/')), srcs[0]);
  await t.shot(page, 'db-images');
};

// Both locations ticked: one block per location, in file order, each with
// its heading and load lines before its own tree.
module.exports.both = async function bothLocations(t) {
  const page = await t.open('kv1=db');
  await page.check('input[name=db_1]');
  await page.check('input[name=db_2]');
  await t.submit(page, 'button[name=dbex]');
  t.checkSubmitted('db, both locations', ['db_1', 'db_2', 'dbex']);
  const blocks = await page.$$eval('main h2.tree-location, main details.diag, main ul.tree', (els) => els.map((e) =>
    e.matches('ul.tree') ? `tree:${e.querySelectorAll(':scope > li.liOpen').length}`
      : e.matches('details') ? e.textContent.split('\n')[1] : e.textContent));
  t.check('both: heading, load lines and tree per location', blocks.join('|') ===
    'DB1|Loading database from DB1...|tree:6|DB2|Loading database from DB2...|tree:3', blocks.join('|'));
  await t.shot(page, 'db-tree-both');
};
