// One connection sends 25 Showcase.sleepPlain(15) calls (more than the thread pool's 20
// threads; each overruns its 1 s deadline and goes on running) while a healthy client on
// another connection calls Showcase.add, one call at a time, for 3 s.
//
//     node bench/hostile/pool_flood.mjs --build build/bench
import path from 'node:path';
import { buildDir, connect, healthyWaits, memoryOf, report, startServer, stopServer } from './support/loop_harness.mjs';

const server = await startServer(path.join(buildDir(), 'examples/showcase/showcase'));
try {
  const flood = await connect(server.url);
  const healthy = await connect(server.url);
  const start = memoryOf(server);
  for (let i = 0; i < 25; ++i) flood.send('Showcase.sleepPlain', { seconds: 15 });
  const ends = performance.now() + 3000;
  const waited = await healthyWaits(healthy, 'Showcase.add', { a: 2, b: 3 }, () => performance.now() > ends);
  report('pool flood: 25 x sleepPlain(15)', start, server, waited);
  flood.close();
  healthy.close();
} finally {
  await stopServer(server);
}
