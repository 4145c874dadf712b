// The first error a server logs with its trace (Showcase.failAsync fails on the loop) while a
// healthy client on another connection calls Showcase.echo, one call at a time, for 2 s.
//
//     node bench/hostile/first_error.mjs --build build/bench
import path from 'node:path';
import { buildDir, connect, healthyWaits, memoryOf, report, startServer, stopServer } from './support/loop_harness.mjs';

const server = await startServer(path.join(buildDir(), 'examples/showcase/showcase'));
try {
  const failing = await connect(server.url);
  const healthy = await connect(server.url);
  const start = memoryOf(server);
  failing.send('Showcase.failAsync', { message: 'first failure' });
  const ends = performance.now() + 2000;
  const waited = await healthyWaits(healthy, 'Showcase.echo', { value: 1 }, () => performance.now() > ends);
  report('first logged error', start, server, waited);
  failing.close();
  healthy.close();
} finally {
  await stopServer(server);
}
