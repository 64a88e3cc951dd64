'use strict';

// Drives the page of `vistrel-photos serve` in Debian's chromium, headless,
// through puppeteer-core (which uses that browser and downloads none).
//
//   node photos_browser.js CLIENT_DIR PLAN.json
//
// PLAN: {url, photo, screenshot, enrol: [{name, point: [x, y]}], markup: {name,
// point}}. Uploads the photo through the file input, enrols the face under each
// point by clicking it and typing the name, takes the screenshot, sets the
// threshold to 0, enrols one more face under a name that is markup, and prints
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
    buttons.map((b) => ({ box: b.dataset.box, label: b.textContent, known: b.classList.contains('known') })));
}

// Clicks the face under point, types name and waits until every label and the
// status line (the count of enrolled faces, asked for after the labels) are
// refreshed.
async function enrolByClicking(page, name, point) {
  const found = await faces(page);
  const at = found.findIndex((face) => inside(point, face.box));
  if (at < 0) throw new Error(`no face at ${point} among ${found.map((f) => f.box).join(' ')}`);
  const before = await page.evaluate(() => ({
    rounds: Number(document.body.dataset.labelRounds || 0),
    status: document.getElementById('status').textContent,
  }));
  const buttons = await page.$$('#photos .face');
  await buttons[at].click();
  await page.waitForSelector('#enrol-dialog[open]');
  await page.type('#enrol-name', name);
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    ({ rounds, status }) => (Number(document.body.dataset.labelRounds || 0) > rounds &&
      document.getElementById('status').textContent !== status) ||
      document.getElementById('enrol-message').textContent !== '',
    {},
    before,
  );
  const refused = await page.$eval('#enrol-message', (m) => m.textContent);
  if (refused) throw new Error(`enrolling ${name} was refused: ${refused}`);
  return at;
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
  const input = await page.$('#photo-input');
  await input.uploadFile(plan.photo);
  await page.waitForSelector('#photos figure[data-state="done"], #photos figure[data-state="failed"]');
  const problem = await page.$eval('#photos figure', (f) => f.textContent);
  if (await page.$('#photos figure[data-state="failed"]')) throw new Error(`the photo failed: ${problem}`);

  for (const { name, point } of plan.enrol) await enrolByClicking(page, name, point);
  const labels = await faces(page);
  const status = await page.$eval('#status', (s) => s.textContent);
  const message = await page.$eval('#message', (m) => m.textContent);
  await page.screenshot({ path: plan.screenshot, fullPage: true });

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
  return { labels, status, message, knownAtZero, markup, uploads: uploads.length, pageErrors };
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
    process.stdout.write(`${JSON.stringify(await run(browser))}\n`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exitCode = 1;
});
