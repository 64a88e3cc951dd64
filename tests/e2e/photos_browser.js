'use strict';

// Drives the page of `vistrel-photos serve` in Debian's chromium, headless,
// through puppeteer-core (which uses that browser and downloads none).
//
//   node photos_browser.js CLIENT_DIR PLAN.json
//
// PLAN: {url, photo, screenshot, enrol: [{name, point: [x, y]}], correct: {point, to},
// merge: {point, to}, rename: {from, to}, remove: {point}, markup: {name, point}}.
// Uploads the photo through the file input, enrols the face under each point by
// clicking it and typing the name, takes the screenshot, gives a named face its
// right name through its "this is not X" dialog, gives another one a name in use
// (declining the merge question once, then accepting it), renames a person in the
// People panel, removes the stored face of a named face through its dialog, sets
// the threshold to 0, enrols one more face under a name that is markup, and prints
// what it saw as JSON on standard output.

const fs = require('fs');
const os = require('os');
const path = require('path');

const [clientDir, planPath] = process.argv.slice(2);
const puppeteer = require(require.resolve('puppeteer-core', { paths: [clientDir] }));
const plan = JSON.parse(fs.readFileSync(planPath, 'utf8'));

const STEP_TIMEOUT_MS = 240000;

function inside([px, py], box) {
  const [x, y, width, height] = box.split(',').map(Number);
  return px >= x && px <= x + width && py >= y && py <= y + height;
}

async function faces(page) {
  return page.$$eval('#photos .face', (buttons) =>
    buttons.map((b) => ({ box: b.dataset.box, label: b.textContent, known: b.classList.contains('known'),
      verdict: b.dataset.verdict })));
}

async function people(page) {
  return page.$$eval('#people .person', (rows) => rows.map((r) => [r.dataset.name, Number(r.dataset.faces)]));
}

async function rounds(page) {
  return page.evaluate(() => ({
    labels: Number(document.body.dataset.labelRounds || 0),
    status: Number(document.body.dataset.statusRounds || 0),
  }));
}

// Runs act (which changes the store through a dialog) and waits until every
// label and the status line and People panel (asked for after the labels) are
// refreshed, or the dialog shows why it was refused.
async function changeAndWait(page, message, act) {
  const before = await rounds(page);
  await act();
  await page.waitForFunction(
    ({ labels, status }, id) => (Number(document.body.dataset.labelRounds || 0) > labels &&
      Number(document.body.dataset.statusRounds || 0) > status) ||
      document.getElementById(id).textContent !== '',
    {},
    before,
    message,
  );
  const refused = await page.$eval(`#${message}`, (m) => m.textContent);
  if (refused) throw new Error(`refused: ${refused}`);
}

async function clickFace(page, point) {
  const found = await faces(page);
  const at = found.findIndex((face) => inside(point, face.box));
  if (at < 0) throw new Error(`no face at ${point} among ${found.map((f) => f.box).join(' ')}`);
  const buttons = await page.$$('#photos .face');
  await buttons[at].click();
  return at;
}

// Clicks the face under point and enrols it under name.
async function enrolByClicking(page, name, point) {
  let at;
  await changeAndWait(page, 'enrol-message', async () => {
    at = await clickFace(page, point);
    await page.waitForSelector('#enrol-dialog[open]');
    await page.type('#enrol-name', name);
    await page.keyboard.press('Enter');
  });
  return at;
}

// Renames a person in the People panel: the dialog offers the old name to edit.
async function renamePerson(page, from, to) {
  await changeAndWait(page, 'person-message', async () => {
    const found = await page.$$eval('#people .person', (rows, name) => {
      const row = rows.find((r) => r.dataset.name === name);
      if (row) row.querySelector('.rename').click();
      return Boolean(row);
    }, from);
    if (!found) throw new Error(`${from} is not in the People panel`);
    await page.waitForSelector('#person-dialog[open]');
    await page.$eval('#person-name', (input) => input.select());
    await page.type('#person-name', to);
    await page.click('#person-submit');
  });
}

// Answers the merge question, which must come; returns it.
async function answerMerge(page, yes) {
  await page.waitForSelector('#merge-dialog[open]');
  const question = await page.$eval('#merge-title', (t) => t.textContent);
  await page.click(yes ? '#merge-yes' : '#merge-no');
  return question;
}

// Clicks the named face under point and types its right name in the "this is not X"
// dialog; merge (when not undefined) answers the merge question. Returns what the
// dialog showed: {asked, stored (the box of the face shown as the stored one), question}.
async function correctFace(page, point, to, merge) {
  let shown;
  const act = async () => {
    await clickFace(page, point);
    await page.waitForSelector('#face-dialog[open]');
    await page.waitForFunction(() => document.getElementById('stored-figure').dataset.shown !== 'none' ||
      document.getElementById('stored-figure').hidden);
    shown = await page.evaluate(() => ({
      asked: document.getElementById('face-title').textContent,
      stored: document.getElementById('stored-figure').dataset.shown,
    }));
    await page.type('#face-name', to);
    await page.click('#face-rename');
    if (merge !== undefined) shown.question = await answerMerge(page, merge);
  };
  if (merge === false) {
    await act();
    await page.waitForFunction(() => document.getElementById('face-message').textContent !== '');
    shown.declined = await page.$eval('#face-message', (m) => m.textContent);
    await page.click('#face-cancel');
  } else {
    await changeAndWait(page, 'face-message', act);
  }
  return shown;
}

// Clicks the named face under point and removes its stored face; returns the
// dialog's title as it asked.
async function removeFace(page, point) {
  let asked;
  await changeAndWait(page, 'face-message', async () => {
    await clickFace(page, point);
    await page.waitForSelector('#face-dialog[open]');
    asked = await page.$eval('#face-title', (t) => t.textContent);
    await page.click('#face-remove');
  });
  return asked;
}

async function run(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await page.setViewport({ width: 1280, height: 900 });
  const uploads = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/photos')) uploads.push(request.url());
  });
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));

  await page.goto(plan.url, { waitUntil: 'load' });
  await page.waitForFunction(() => !document.getElementById('status').textContent.startsWith('Asking'));
  const favicon = await page.evaluate(async () => (await fetch('/favicon.ico')).status);
  const input = await page.$('#photo-input');
  await input.uploadFile(plan.photo);
  await page.waitForSelector('#photos figure[data-state="done"], #photos figure[data-state="failed"]');
  const problem = await page.$eval('#photos figure', (f) => f.textContent);
  if (await page.$('#photos figure[data-state="failed"]')) throw new Error(`the photo failed: ${problem}`);

  for (const { name, point } of plan.enrol) await enrolByClicking(page, name, point);
  const labels = await faces(page);
  const status = await page.$eval('#status', (s) => s.textContent);
  const message = await page.$eval('#message', (m) => m.textContent);
  const peopleBefore = await people(page);
  await page.screenshot({ path: plan.screenshot, fullPage: true });

  const corrected = await correctFace(page, plan.correct.point, plan.correct.to);
  const afterCorrect = await faces(page);
  const declined = await correctFace(page, plan.merge.point, plan.merge.to, false);
  const merged = await correctFace(page, plan.merge.point, plan.merge.to, true);
  const afterMerge = await faces(page);

  await renamePerson(page, plan.rename.from, plan.rename.to);
  const afterRename = await faces(page);
  const removeAsked = await removeFace(page, plan.remove.point);
  const afterRemove = await faces(page);
  const peopleAfter = await people(page);
  const statusAfter = await page.$eval('#status', (s) => s.textContent);

  // A threshold of 0 leaves only the enrolled faces themselves (distance 0) known.
  await page.$eval('#threshold', (t) => {
    t.value = '0';
    t.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const knownAtZero = (await faces(page)).filter((face) => face.known).length;

  // A name that is markup stays text: its label reads as typed and no element is made.
  const at = await enrolByClicking(page, plan.markup.name, plan.markup.point);
  const markup = {
    label: (await faces(page))[at].label,
    elements: await page.evaluate(() => document.querySelectorAll('#photos img').length),
    ran: await page.evaluate(() => document.body.dataset.injected ?? null),
  };
  return {
    labels, status, message, knownAtZero, markup, uploads: uploads.length, pageErrors, favicon,
    peopleBefore, afterRename, removeAsked, afterRemove, peopleAfter, statusAfter,
    corrected, afterCorrect, declined, merged, afterMerge,
  };
}

async function groupRows(page) {
  return page.$$eval('#groups .group', (rows) => rows.map((r) => ({
    number: Number(r.dataset.number),
    name: r.dataset.name,
    title: r.querySelector('h3').textContent,
    thumbs: r.querySelectorAll('.group-face img').length,
  })));
}

// Waits for the Groups panel's next answer after act, then for the labels too
// when wanted; throws what the panel says when it refuses.
async function groupAndWait(page, act, labelsToo) {
  const before = await page.evaluate(() => Number(document.body.dataset.groupRounds || 0));
  const labels = (await rounds(page)).labels;
  await act();
  await page.waitForFunction((n) => Number(document.body.dataset.groupRounds || 0) > n, {}, before);
  const refused = await page.$eval('#groups-message', (m) => m.textContent);
  if (refused && !refused.startsWith('The ')) throw new Error(`the Groups panel refused: ${refused}`);
  if (labelsToo) {
    await page.waitForFunction((n) => Number(document.body.dataset.labelRounds || 0) > n, {}, labels);
  }
}

// PLAN (groups): {url, photo, screenshot, groups: {name: [{group, name}], takeOut: group,
// merge: {group, name}, rename: {group, name}}}: uploads the photo, groups the scanned
// faces, takes the first face out of one group, names the others, names one more
// with a name in use (declining the merge question), renames a named group, and
// reports the groups and labels.
async function runGroups(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await page.setViewport({ width: 1280, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(plan.url, { waitUntil: 'load' });
  await page.waitForFunction(() => !document.getElementById('status').textContent.startsWith('Asking'));
  const input = await page.$('#photo-input');
  await input.uploadFile(plan.photo);
  await page.waitForSelector('#photos figure[data-state="done"], #photos figure[data-state="failed"]');
  const before = await faces(page);

  await groupAndWait(page, () => page.click('#group-button'), false);
  const shown = await groupRows(page);
  const takeOut = plan.groups.takeOut;
  await groupAndWait(page, () => page.$eval(`#groups li[data-number="${takeOut}"] .take-out`, (b) => b.click()), false);
  const afterTakeOut = await groupRows(page);
  for (const { group, name } of plan.groups.name) {
    await groupAndWait(page, async () => {
      await page.type(`#groups li[data-number="${group}"] input`, name);
      await page.click(`#groups li[data-number="${group}"] button[type="submit"]`);
    }, true);
  }
  await page.waitForFunction(() => !document.getElementById('status').textContent.startsWith('0 faces'));
  const named = await groupRows(page);
  const after = await faces(page);

  const { merge, rename } = plan.groups;
  const typeName = async (group, name) => {
    await page.$eval(`#groups li[data-number="${group}"] input`, (input) => {
      input.value = '';
    });
    await page.type(`#groups li[data-number="${group}"] input`, name);
    await page.click(`#groups li[data-number="${group}"] button[type="submit"]`);
  };
  const rounds = await page.evaluate(() => Number(document.body.dataset.groupRounds || 0));
  await typeName(merge.group, merge.name);
  const question = await answerMerge(page, false);
  await page.waitForFunction((n) => Number(document.body.dataset.groupRounds || 0) > n, {}, rounds);
  const declined = await page.$eval('#groups-message', (m) => m.textContent);
  const renameButton = await page.$eval(`#groups li[data-number="${rename.group}"] button[type="submit"]`,
    (b) => b.textContent);
  await groupAndWait(page, () => typeName(rename.group, rename.name), true);
  const renamed = await groupRows(page);
  const afterRename = await faces(page);
  await page.screenshot({ path: plan.screenshot, fullPage: true });
  return {
    before, shown, afterTakeOut, named, after, question, declined, renameButton, renamed, afterRename, pageErrors,
  };
}

// PLAN (probe): {url, viewport: {width, height}, photo, personPhotos: NAME (both
// optional)}: opens the page at that size, uploads the photo when given, opens
// the person's photos from the People panel when asked, and reports the status
// line, the People panel, those photos and each face's label with whether it is
// cut short.
async function runProbe(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await page.setViewport(plan.viewport);
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(plan.url, { waitUntil: 'load' });
  await page.waitForFunction(() => Number(document.body.dataset.statusRounds || 0) > 0);
  if (plan.photo) {
    const input = await page.$('#photo-input');
    await input.uploadFile(plan.photo);
    await page.waitForSelector('#photos figure[data-state="done"], #photos figure[data-state="failed"]');
  }
  let personPhotos = null;
  if (plan.personPhotos) {
    const before = await page.evaluate(() => Number(document.body.dataset.personPhotoRounds || 0));
    await page.$eval(`#people li[data-name="${plan.personPhotos}"] .photos`, (button) => button.click());
    await page.waitForFunction((n) => Number(document.body.dataset.personPhotoRounds || 0) > n, {}, before);
    personPhotos = await page.evaluate(() => ({
      title: document.getElementById('person-photos-title').textContent,
      message: document.getElementById('person-photos-message').textContent,
      faces: [...document.querySelectorAll('#person-photos-faces .person-photo')].map((item) => ({
        photo: item.dataset.photo, box: item.dataset.box, thumb: item.querySelector('img').naturalWidth,
      })),
    }));
  }
  const labels = await page.$$eval('#photos .face .label', (spans) => spans.map((span) => ({
    label: span.textContent,
    // Text cut short overflows its element, or the element its own box.
    cut: span.scrollWidth > span.clientWidth + 1 || span.getBoundingClientRect().right > window.innerWidth + 1,
  })));
  return page.evaluate((found, errors, shown) => ({
    status: document.getElementById('status').textContent,
    statusError: document.getElementById('status').classList.contains('error'),
    nobodyShown: !document.getElementById('people-empty').hidden,
    photoShown: [...document.querySelectorAll('#photos .frame img')].map((img) => [img.naturalWidth, img.naturalHeight]),
    people: [...document.querySelectorAll('#people .person')].map((row) =>
      [row.dataset.name, row.querySelector('.person-count').textContent]),
    labels: found,
    personPhotos: shown,
    pageErrors: errors,
  }), labels, pageErrors, personPhotos);
}

// The Groups panel as it is drawn: each group's number, size and face keys, and
// the ignored ones.
async function cleanRows(page) {
  return page.evaluate(() => {
    const rows = (selector) => [...document.querySelectorAll(selector)].map((row) => ({
      number: Number(row.dataset.number),
      size: Number(row.dataset.size),
      keys: [...row.querySelectorAll('.group-face')].map((item) => item.dataset.key),
      more: row.querySelector('.more-faces') ? !row.querySelector('.more-faces').hidden : false,
    }));
    return { groups: rows('#groups > .group'), ignored: rows('#ignored-groups > .group') };
  });
}

// Runs act and waits for the Groups panel to be drawn again; throws what it refused.
async function groupsChanged(page, act) {
  const before = await page.evaluate(() => Number(document.body.dataset.groupRounds || 0));
  await act();
  await page.waitForFunction((n) => Number(document.body.dataset.groupRounds || 0) > n, {}, before);
  const refused = await page.$eval('#groups-message', (m) => m.textContent);
  if (refused) throw new Error(`the Groups panel refused: ${refused}`);
}

// The number of the group row showing the face key, and the keys it shows.
async function rowOf(page, key) {
  return page.$eval(`#groups .group-face[data-key="${key}"]`, (item) => {
    const row = item.closest('.group');
    return { number: row.dataset.number, keys: [...row.querySelectorAll('.group-face')].map((face) => face.dataset.key) };
  });
}

// Selects the faces keys of row number and clicks its action.
async function onFaces(page, number, keys, action, moveTo) {
  for (const key of keys) await page.click(`#groups li[data-number="${number}"] .group-face[data-key="${key}"] .pick`);
  if (moveTo !== undefined) await page.type(`#groups li[data-number="${number}"] .move-to`, moveTo);
  await groupsChanged(page, () => page.$$eval(`#groups li[data-number="${number}"] .group-action`,
    (buttons, label) => buttons.find((b) => b.textContent === label).click(), action));
}

// PLAN (clean): {url, clean: {split, notAFace, move: {from, to}, ignore}, each a face
// of the group (row) to work on; again: true to only draw the groups and undo the
// ignore}: groups the scanned faces and cleans them on the page: every face of the
// split group shown a page at a time, its first two split off, the last face shown
// of another marked as no face, that of a third moved to a fourth, the fourth
// ignored; reports the faces picked and the panel after each step.
async function runClean(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await page.setViewport({ width: 1280, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(plan.url, { waitUntil: 'load' });
  await page.waitForFunction(() => Number(document.body.dataset.statusRounds || 0) > 0);
  await groupsChanged(page, () => page.click('#group-button'));
  const steps = { shown: await cleanRows(page), picked: {} };
  if (plan.again) {
    const row = await page.$eval('#ignored-groups .group', (item) => item.dataset.number);
    await groupsChanged(page, () => page.click(`#ignored-groups li[data-number="${row}"] .unignore`));
    steps.unignored = await cleanRows(page);
    return { ...steps, pageErrors };
  }
  const { clean } = plan;
  const split = await rowOf(page, clean.split);
  while (await page.$eval(`#groups li[data-number="${split.number}"] .more-faces`, (b) => !b.hidden)) {
    await groupsChanged(page, () => page.click(`#groups li[data-number="${split.number}"] .more-faces`));
  }
  steps.paged = await cleanRows(page);
  steps.picked.split = split.keys.slice(0, 2);
  await onFaces(page, split.number, steps.picked.split, 'Split off');
  steps.split = await cleanRows(page);
  const notAFace = await rowOf(page, clean.notAFace);
  steps.picked.notAFace = notAFace.keys[notAFace.keys.length - 1];
  await onFaces(page, notAFace.number, [steps.picked.notAFace], 'Not a face');
  steps.notAFace = await cleanRows(page);
  const from = await rowOf(page, clean.move.from);
  const to = await rowOf(page, clean.move.to);
  steps.picked.move = from.keys[from.keys.length - 1];
  await onFaces(page, from.number, [steps.picked.move], 'Move', to.number);
  steps.moved = await cleanRows(page);
  const ignore = await rowOf(page, clean.ignore);
  await groupsChanged(page, () => page.click(`#groups li[data-number="${ignore.number}"] .ignore`));
  steps.ignored = await cleanRows(page);
  await page.screenshot({ path: plan.screenshot, fullPage: true });
  return { ...steps, pageErrors };
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vistrel-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: false, // the flag below is the one given
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`,
    ],
  });
  try {
    process.stdout.write(`${JSON.stringify(await (plan.probe ? runProbe(browser) : plan.clean ? runClean(browser) : plan.groups ? runGroups(browser) : run(browser)))}\n`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exitCode = 1;
});
