// A JSON-RPC 2.0 server over WebSocket (the npm package rpc-websockets) with one method,
// "echo", that returns its first parameter. The benchmark compares corvane with it.
//
//   node rpc_websockets_echo.mjs PORT [--compress]
import { Server } from 'rpc-websockets';

const port = Number(process.argv[2]);
const compress = process.argv.includes('--compress');
const server = new Server({ host: '127.0.0.1', port, perMessageDeflate: compress, maxPayload: 64 * 1024 * 1024 });
server.register('echo', (params) => (Array.isArray(params) ? params[0] : params));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
