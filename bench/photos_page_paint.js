'use strict';

// Loads the page of `vistrel-photos serve` LOADS times, each in a new tab of
// one headless chromium (Debian's, through puppeteer-core), and times how long
// after the navigation started the page first showed what the store holds:
// the header's count equal to FACES and the People panel's first page of rows.
//
//   node photos_page_paint.js CLIENT_DIR URL FACES LOADS
//
// Prints one JSON object: per load, `ready` (ms from the navigation's start to
// the DOM change that completed both), `frame` (ms to the first animation frame
// after it, i.e. the frame that paints it), the header's text, the People
// panel's rows as [name, faces], whether "More people" is offered, the
// requests' end times and any errors the page raised.

const fs = require('fs');
const os = require('os');
const path = require('path');

const [clientDir, url, facesText, loadsText] = process.argv.slice(2);
const puppeteer = require(require.resolve('puppeteer-core', { paths: [clientDir] }));
const faces = Number(facesText);
const loads = Number(loadsText);

const LOAD_TIMEOUT_MS = 120000;

// Runs in the page before its own script: a DOM observer notes the first moment
// the header shows the expected count while the People panel holds rows. The
// panel is filled by one replaceChildren, so its first rows are its whole first page.
function watch(expectedFaces) {
  const header = `${expectedFaces} ${expectedFaces === 1 ? 'face' : 'faces'} enrolled`;
  const shown = () => {
    const status = document.getElementById('status');
    const people = document.getElementById('people');
    return status !== null && people !== null && status.textContent.startsWith(header) &&
      people.children.length > 0;
  };
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    observer.disconnect();
    window.benchReady = performance.now();
    requestAnimationFrame(() => {
      window.benchFrame = performance.now();
    });
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
}

async function load(browser) {
  const page = await browser.newPage();
  try {
    page.setDefaultTimeout(LOAD_TIMEOUT_MS);
    await page.setViewport({ width: 1280, height: 900 });
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.evaluateOnNewDocument(watch, faces);
    await page.goto(url, { waitUntil: 'domcontentloaded' });
    // The page's first round of status and People ends, shown or failed (its header then says why);
    // the frame after a shown one may come later.
    await page.waitForFunction(() => Number(document.body.dataset.statusRounds || 0) > 0, { polling: 100 });
    if (await page.evaluate(() => window.benchReady !== undefined)) {
      await page.waitForFunction(() => window.benchFrame !== undefined, { polling: 100 });
    }
    return await page.evaluate((errors) => ({
      ready: window.benchReady ?? null,
      frame: window.benchFrame ?? null,
      status: document.getElementById('status').textContent,
      people: [...document.querySelectorAll('#people .person')]
        .map((r) => [r.dataset.name, Number(r.dataset.faces)]),
      more: !document.getElementById('people-more').hidden,
      requests: performance.getEntriesByType('resource')
        .map((r) => [new URL(r.name).pathname + new URL(r.name).search, Math.round(r.responseEnd * 10) / 10]),
      pageErrors: errors,
    }), pageErrors);
  } finally {
    await page.close();
  }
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
    const results = [];
    for (let n = 0; n < loads; n += 1) results.push(await load(browser));
    process.stdout.write(`${JSON.stringify({ loads: results })}\n`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exitCode = 1;
});
