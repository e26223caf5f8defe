// Simulated RC-5 loggers for the browser tests: each runs nvs_rc5_sim behind a fixed link name, so
// that unplugging (ending the simulator, removing the link) and plugging again keep the same port.
import { symlinkSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram } from './helpers.mjs';

export async function startSim(linkPath, args = []) {
  const sim = await startProgram(process.env.NVS_RC5_SIM, {
    args, stdin: 'ignore', ready: /^port: (\S+)$/m, what: 'simulator', timeout: 10000,
  });
  rmSync(linkPath, { force: true });
  symlinkSync(sim.match[1], linkPath);
  return {
    port: linkPath,
    async stop() {
      rmSync(linkPath, { force: true });
      await sim.stop();
    },
  };
}

// The NVS_RC5_EXTRA_PORTS value naming these links as CH340 ports.
export function extraPorts(dir, names) {
  return names.map((n, i) => join(dir, n) + '=1A86:7523:SIM' + (i + 1)).join(',');
}
