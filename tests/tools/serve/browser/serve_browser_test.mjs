// lumacap serve's page in a real browser: Debian's Chromium, headless,
// driven by Playwright. The page must show live pictures, a move of the
// brightness slider must change the picture's mean brightness, a format
// switch must bring pictures of the new size, and the still button must
// download a PNG of that size. The page's screenshot and the still are kept
// in the artefact folder.
//
//   node serve_browser_test.mjs LUMACAP_BINARY ARTEFACT_DIR
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium on PATH).
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync }
    from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

const [lumacap, artefacts] = process.argv.slice(2);
const kWait = 60000;  // ms; generous for a loaded machine, never a measure

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    try {
      accessSync(join(dir, name), constants.X_OK);
      return join(dir, name);
    } catch {
      // not in this folder
    }
  }
  return null;
}

// Starts `lumacap serve --port 0` and resolves with its address once it
// printed it.
function startServe(home) {
  const child = spawn(lumacap, ['serve', '--port', '0', '--no-state'], {
    env: { ...process.env, HOME: home, XDG_STATE_HOME: join(home, 'state'),
           LUMACAP_CLOCK_SPEED: '4' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const address = new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = log.match(/(http:\/\/[^ ]+\/)/);
      if (m) resolve(m[1]);
    });
    exited.then((code) => reject(new Error('lumacap serve ended (' + code + '):\n' + log)));
  });
  return { child, address, exited, log: () => log };
}

function pngSize(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(signature)) return null;
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function run() {
  const executable = onPath('chromium');
  if (!executable) {
    console.log('SKIPPED: no chromium on PATH (scripts/deps.sh installs it)');
    return 77;
  }
  mkdirSync(artefacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), 'lumacap-serve-browser-'));
  const profile = mkdtempSync(join(tmpdir(), 'lumacap-serve-profile-'));
  const serve = startServe(home);
  let context = null;
  try {
    const url = await serve.address;
    context = await chromium.launchPersistentContext(profile, {
      executablePath: executable,
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1200, height: 900 },
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update',
             '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(kWait);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(url);

    // Live pictures: the image has the stream's size and the frame count
    // the page shows goes up.
    await page.waitForFunction(() => {
      const img = document.getElementById('live');
      return img.complete && img.naturalWidth === 640 && img.naturalHeight === 480;
    });
    const framesShown = async () => Number(await page.textContent('#stat-frames')) || 0;
    await page.waitForFunction(() => Number(document.getElementById('stat-frames').textContent) > 0);
    const firstCount = await framesShown();
    await page.waitForFunction(
        (n) => Number(document.getElementById('stat-frames').textContent) > n, firstCount);

    // The mean brightness of the picture the page shows now, and a wait for
    // the pictures to come to a mean beyond a bound.
    await page.evaluate(() => {
      window.meanBrightness = () => {
        const img = document.getElementById('live');
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
        let sum = 0;
        for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
        return sum / (d.length / 4 * 3);
      };
    });
    const meanNow = () => page.evaluate(() => window.meanBrightness());
    const waitForMean = async (above, bound) => {
      await page.waitForFunction(([up, b]) => {
        const m = window.meanBrightness();
        return up ? m > b : m < b;
      }, [above, bound], { polling: 50 });
      return meanNow();
    };

    // The brightness slider, moved as a user moves it: focus and keys.
    const slider = page.locator('input[type=range][data-control="Brightness"]');
    await slider.waitFor();
    check(await slider.isEnabled(), 'the brightness slider is disabled');
    const start = Number(await slider.inputValue());
    const max = Number(await slider.getAttribute('max'));
    const min = Number(await slider.getAttribute('min'));
    check(max > min && start > min && start < max, 'brightness range ' + min + '..' + max);
    const before = await meanNow();
    await slider.focus();
    await page.keyboard.press('End');
    await page.waitForFunction(
        () => document.getElementById('message').textContent === 'Brightness: STATUS_SUCCESS');
    const brighter = await waitForMean(true, before + 3);
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.querySelector(
        'input[data-control="Brightness"]').value === document.querySelector(
        'input[data-control="Brightness"]').min);
    const darker = await waitForMean(false, before - 3);
    console.log('mean brightness: ' + before.toFixed(2) + ' at ' + start + ', ' +
                brighter.toFixed(2) + ' at ' + max + ', ' + darker.toFixed(2) + ' at ' + min);

    // Another format: RGB24 at 320x240.
    await page.selectOption('#format-subtype', 'RGB24');
    await page.selectOption('#format-size', '320x240');
    await page.click('#format-apply');
    await page.waitForFunction(() => {
      const img = document.getElementById('live');
      return img.complete && img.naturalWidth === 320 && img.naturalHeight === 240;
    });
    await page.waitForFunction(
        () => document.getElementById('stat-format').textContent.startsWith('RGB24 320x240'));

    // The still button downloads a PNG of the running format.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#still')]);
    const png = readFileSync(await download.path());
    const size = pngSize(png);
    check(size && size[0] === 320 && size[1] === 240, 'the still is not a 320x240 PNG: ' + size);
    check(download.suggestedFilename().endsWith('.png'), 'still named ' +
          download.suggestedFilename());
    writeFileSync(join(artefacts, 'still.png'), png);

    await page.screenshot({ path: join(artefacts, 'serve-page.png'), fullPage: true });
    check(errors.length === 0, 'errors on the page: ' + errors.join('; '));
    console.log('passed; screenshot and still in ' + artefacts);
    return 0;
  } finally {
    if (context) await context.close();
    serve.child.kill('SIGINT');
    const code = await serve.exited;
    rmSync(profile, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
    if (code !== 0) {
      console.error('lumacap serve ended with ' + code + ':\n' + serve.log());
      process.exitCode = 1;
    }
  }
}

run().then((code) => {
  if (process.exitCode === undefined || process.exitCode === 0) process.exitCode = code;
}, (e) => {
  console.error('FAILED: ' + (e && e.stack ? e.stack : e));
  process.exitCode = 1;
});
