// Simulated RC-5 loggers for the browser tests: each runs nvs_rc5_sim behind a fixed link name, so
// that unplugging (ending the simulator, removing the link) and plugging again keep the same port.
import { spawn } from 'node:child_process';
import { symlinkSync, rmSync } from 'node:fs';
import { join } from 'node:path';

export async function startSim(linkPath, args = []) {
  const proc = spawn(process.env.NVS_RC5_SIM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const pts = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('simulator did not start: ' + stderr)), 10000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^port: (\S+)$/m.exec(out);
      if (!m) return;
      clearTimeout(timer);
      resolve(m[1]);
    });
    proc.once('exit', (code) => reject(new Error(`simulator ended with ${code}: ${stderr}`)));
  });
  rmSync(linkPath, { force: true });
  symlinkSync(pts, linkPath);
  return {
    port: linkPath,
    async stop() {
      rmSync(linkPath, { force: true });
      if (proc.exitCode !== null) return;
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

// The NVS_RC5_EXTRA_PORTS value naming these links as CH340 ports.
export function extraPorts(dir, names) {
  return names.map((n, i) => join(dir, n) + '=1A86:7523:SIM' + (i + 1)).join(',');
}
