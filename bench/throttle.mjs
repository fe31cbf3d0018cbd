// A throttled link in front of a loopback server: a TCP relay on 127.0.0.1 that carries every
// byte between the browser and the server at a given rate, each direction a link of its own
// shared by all connections, and delays each byte by a given one-way latency. A new connection
// costs one round trip before its first byte goes on, as a handshake would.
//
// Throttling the connection itself, not the browser's request scheduling, covers every request
// the page makes, whoever makes it.
import net from 'node:net';

const PIECE = 16 * 1024;

// Resolves to {port, close()}. `rate` in bits per second, `delay` in milliseconds one way.
export function startThrottle({ port: targetPort, host = '127.0.0.1', rate, delay }) {
  const links = { up: { freeAt: 0 }, down: { freeAt: 0 } };
  const sockets = new Set();

  // Carries `from`'s bytes to `to` over `link`, in order, each piece due when the link has sent
  // it and the latency has passed.
  function carry(from, to, link) {
    let lastDue = 0;
    const send = (piece, due) => {
      lastDue = due;
      setTimeout(() => {
        if (!to.destroyed) to.write(piece);
      }, Math.max(0, due - performance.now()));
    };
    from.on('data', (chunk) => {
      for (let off = 0; off < chunk.length; off += PIECE) {
        const piece = chunk.subarray(off, off + PIECE);
        const start = Math.max(performance.now(), link.freeAt);
        link.freeAt = start + (piece.length * 8 * 1000) / rate;
        send(piece, Math.max(link.freeAt + delay, lastDue));
      }
    });
    from.on('end', () => {
      setTimeout(() => to.end(), Math.max(0, Math.max(lastDue, performance.now() + delay) - performance.now()));
    });
  }

  const server = net.createServer((client) => {
    sockets.add(client);
    client.pause();
    const upstream = net.connect({ host, port: targetPort });
    sockets.add(upstream);
    const drop = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', drop);
    upstream.on('error', drop);
    client.on('close', () => sockets.delete(client));
    upstream.on('close', () => sockets.delete(upstream));
    upstream.once('connect', () => {
      // The handshake's round trip.
      setTimeout(() => {
        carry(client, upstream, links.up);
        carry(upstream, client, links.down);
        client.resume();
      }, 2 * delay);
    });
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        close() {
          for (const s of sockets) s.destroy();
          return new Promise((done) => server.close(() => done()));
        },
      }),
    );
  });
}
