// What the browser tests share: a twin on a port the system picks, and
// Debian's chromium, headless, with nothing reaching outside the machine.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.VEK_CHROMIUM || '/usr/bin/chromium';

// Starts the twin at `bin` (on `addr`, by default a port the system picks);
// resolves once its banner names the address.
export function startTwin(bin, addr = '127.0.0.1:0', env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ['--addr=' + addr, '--events=off'], {
      env: { ...process.env, TAMSEL_USAGE_REPORT: 'off', ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      err += chunk;
      const m = / listening on (\S+) /.exec(err);
      if (m) resolve({ child, addr: m[1] });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(bin + ' exited (' + code + '): ' + err)));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
  });
}

// Collects what a clean page never shows: console errors, uncaught errors,
// dialogs (an alert() from injected markup would be one).
export function watchProblems(page, problems) {
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page: ' + e.message));
  page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });
}
