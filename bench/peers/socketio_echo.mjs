// Socket.IO over WebSocket only, with one acknowledged event, "echo", whose acknowledgement
// carries the value back. The benchmark compares corvane with it.
//
//   node socketio_echo.mjs PORT [--compress]
import { createServer } from 'node:http';
import { Server } from 'socket.io';

const port = Number(process.argv[2]);
const compress = process.argv.includes('--compress');
const http = createServer();
const io = new Server(http, {
  transports: ['websocket'],
  serveClient: false,
  perMessageDeflate: compress,
  maxHttpBufferSize: 64 * 1024 * 1024,
});
io.on('connection', (socket) => {
  socket.on('echo', (value, ack) => {
    if (typeof ack === 'function') ack(value);
  });
});
http.listen(port, '127.0.0.1');
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
