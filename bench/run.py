"""Runs every benchmark scenario against every server and prints one table.

Started by bench/run.sh, which builds what it needs first. Each measurement starts its server
afresh (pinned to core 0 when the machine has cores to spare), drives it with corvane-loadgen
(pinned to the other cores) and stops it again. The servers take turns within each scenario,
and the call scenarios run in several rounds whose median is shown. Figures only: this script
exits 0 whatever they are.
"""

import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Server:
    """A server the benchmark starts: `argv(port, compress)` gives its command."""

    def __init__(self, name, argv, mode, **calls):
        self.name, self.argv, self.mode, self.calls = name, argv, mode, calls


def servers(build):
    node = "node"
    peers = os.path.join(HERE, "peers")
    return {
        "floor": Server("raw epoll echo (kernel floor)",
                        lambda p, c: [f"{build}/bench/corvane-epoll-echo", str(p)], "raw"),
        "ws-echo": Server("ws-echo (corvane's WebSocket layer)",
                          lambda p, c: [f"{build}/examples/ws-echo/ws-echo", "--port", str(p)], "echo"),
        "showcase": Server("showcase",
                           lambda p, c: [f"{build}/examples/showcase/showcase", "--port", str(p),
                                         "--rate-limit", "1000000000000"], "corvane"),
        "rpc-websockets": Server("rpc-websockets (JSON-RPC 2.0)",
                                 lambda p, c: [node, f"{peers}/rpc_websockets_echo.mjs", str(p)] +
                                 (["--compress"] if c else []), "jsonrpc", func="echo"),
        "socket.io": Server("Socket.IO acknowledgements",
                            lambda p, c: [node, f"{peers}/socketio_echo.mjs", str(p)] +
                            (["--compress"] if c else []), "socketio", func="echo"),
    }


# The rows of the call table: (label, server key, extra load generator arguments).
CALL_ROWS = [
    ("raw epoll echo (kernel floor)", "floor", []),
    ("ws-echo", "ws-echo", []),
    ("Showcase.echo (loop), MessagePack", "showcase", ["--func", "Showcase.echo"]),
    ("Showcase.echo (loop), JSON", "showcase", ["--func", "Showcase.echo", "--format", "json"]),
    ("Showcase.echoPlain (thread pool)", "showcase", ["--func", "Showcase.echoPlain"]),
    ("Showcase.cpuSquare (process pool)", "showcase",
     ["--func", "Showcase.cpuSquare", "--shape", "number", "--arg", "x"]),
    ("rpc-websockets", "rpc-websockets", []),
    ("Socket.IO", "socket.io", []),
]
SHAPES = [(1, 1), (64, 1), (64, 16)]


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.servers = servers(self.build)
        self.cores = os.cpu_count() or 1
        self.pin = self.cores >= 4
        self.loadgen_threads = max(1, min(8, self.cores - 1 if self.pin else self.cores))
        self.port = args.port

    def next_port(self):
        self.port += 1
        return self.port

    def start(self, key, compress=False):
        port = self.next_port()
        argv = self.servers[key].argv(port, compress)
        if self.pin:
            argv = ["taskset", "-c", "0"] + argv
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True, preexec_fn=raise_file_limit)
        deadline = time.time() + 15
        while time.time() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"{key} exited at start ({proc.returncode})")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                time.sleep(0.2)  # let it settle: node servers finish their start after listening
                return proc, port
            except OSError:
                time.sleep(0.05)
        stop(proc)
        raise RuntimeError(f"{key} did not start listening on {port}")

    def server_pid(self, proc):
        # taskset execs the server, so the child's pid is the server's.
        return proc.pid

    def loadgen(self, key, port, extra, proc=None):
        server = self.servers[key]
        argv = [f"{self.build}/bench/corvane-loadgen", "--port", str(port), "--mode", server.mode,
                "--threads", str(self.loadgen_threads)]
        if "func" in server.calls:
            argv += ["--func", server.calls["func"]]
        argv += extra
        if proc is not None:
            argv += ["--server-pid", str(self.server_pid(proc))]
        if self.pin:
            argv = ["taskset", "-c", f"1-{self.cores - 1}"] + argv
        out = subprocess.run(argv, capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise RuntimeError(out.stderr.strip() or f"loadgen exited {out.returncode}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def measure(self, key, extra, with_pid=False, compress=False):
        try:
            proc, port = self.start(key, compress)
        except RuntimeError as e:
            log(f"  {key}: {e}")
            return None
        try:
            return self.loadgen(key, port, extra, proc if with_pid else None)
        except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
            log(f"  {key} {' '.join(extra)}: {e}")
            return None
        finally:
            stop(proc)

    def available(self, key):
        argv = self.servers[key].argv(0, False)
        return os.path.exists(argv[0]) or argv[0] == "node"


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def log(text):
    print(text, file=sys.stderr, flush=True)


def median_of(results, field):
    values = [r[field] for r in results if r]
    return statistics.median(values) if values else None


def run_calls(b, rows):
    """Every load shape, every row, in `rounds` alternating rounds."""
    results = {(label, shape): [] for label, _, _ in rows for shape in SHAPES}
    for rnd in range(b.args.rounds):
        for conns, depth in SHAPES:
            log(f"round {rnd + 1}/{b.args.rounds}: {conns} x {depth}")
            for label, key, extra in rows:
                argv = extra + ["--conns", str(conns), "--depth", str(depth),
                                "--seconds", str(b.args.seconds), "--warmup", "0.5"]
                r = b.measure(key, argv)
                if r and r["errors"]:
                    log(f"  {label}: {r['errors']} error answers")
                results[(label, (conns, depth))].append(r)
    return results


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def fmt_rate(v):
    if v is None:
        return "-"
    return f"{v / 1e6:.2f}M" if v >= 1e6 else f"{v / 1e3:.1f}k"


def print_calls(results, rows):
    print("\n## Calls per second (71-75-byte calls; median of rounds) and ratios")
    print("   x floor = to the raw epoll echo; x rpc-ws = to rpc-websockets\n")
    head = f"{'server':38}"
    for c, d in SHAPES:
        head += f" | {f'{c}x{d} calls/s':>15} {'x floor':>7} {'x rpc-ws':>8}"
    print(head)
    print("-" * len(head))
    floor = {s: median_of(results[(rows[0][0], s)], "rate") for s in SHAPES}
    rpc = {s: median_of(results[("rpc-websockets", s)], "rate") for s in SHAPES}
    for label, _, _ in rows:
        line = f"{label:38}"
        for s in SHAPES:
            v = median_of(results[(label, s)], "rate")
            line += f" | {fmt_rate(v):>15} {ratio(v, floor[s]):>7} {ratio(v, rpc[s]):>8}"
        print(line)

    print("\n## Latency (microseconds, median of rounds): p50 / p99 / p99.9; 1x1 p50 to the floor's\n")
    head = f"{'server':38}"
    for c, d in SHAPES:
        head += f" | {f'{c}x{d} p50/p99/p99.9':>24}"
    head += f" | {'1x1 p50 x floor':>15}"
    print(head)
    print("-" * len(head))
    floor_p50 = median_of(results[(rows[0][0], (1, 1))], "p50_us")
    for label, _, _ in rows:
        line = f"{label:38}"
        for s in SHAPES:
            rs = results[(label, s)]
            p = [median_of(rs, f) for f in ("p50_us", "p99_us", "p999_us")]
            text = "/".join("-" if x is None else f"{x:.0f}" for x in p)
            line += f" | {text:>24}"
        line += f" | {ratio(median_of(results[(label, (1, 1))], 'p50_us'), floor_p50):>15}"
        print(line)


def run_stream(b):
    log("stream: Showcase.count, 100,000 rows")
    return b.measure("showcase", ["--func", "Showcase.count", "--shape", "stream", "--rows", "100000",
                                  "--conns", "1", "--depth", "1", "--calls", "3"])


def run_uploads(b):
    size = 16 << 20
    plans = [("raw epoll echo (16 MiB echoed)", "floor", ["--shape", "upload"]),
             ("ws-echo (16 MiB echoed)", "ws-echo", ["--shape", "upload"]),
             ("Showcase.upload (blob, SHA-256)", "showcase", ["--func", "Showcase.upload", "--shape", "upload"])]
    out = []
    for label, key, extra in plans:
        log(f"upload: {label}")
        r = b.measure(key, extra + ["--blob-size", str(size), "--conns", "1", "--depth", "1", "--calls", "8",
                                    "--settle", "0.2"], with_pid=True)
        out.append((label, r))
    return out


def run_idle(b):
    plans = [("raw epoll echo", "floor", [], False),
             ("ws-echo", "ws-echo", [], False), ("ws-echo, compression", "ws-echo", ["--compress"], True),
             ("showcase", "showcase", ["--func", "Showcase.echo"], False),
             ("showcase, compression", "showcase", ["--func", "Showcase.echo", "--compress"], True),
             ("rpc-websockets", "rpc-websockets", [], False),
             ("rpc-websockets, compression", "rpc-websockets", ["--compress"], True),
             ("Socket.IO", "socket.io", [], False), ("Socket.IO, compression", "socket.io", ["--compress"], True)]
    out = []
    for label, key, extra, compress in plans:
        log(f"idle: {label}")
        r = b.measure(key, extra + ["--conns", "1000", "--depth", "1", "--calls", "1", "--settle", "1"],
                      with_pid=True, compress=compress)
        out.append((label, r))
    return out


# Connections the scenario of many idle connections leaves to each process for its own
# descriptors (listening socket, event loop, worker pipes, logs) within the file limit.
OWN_DESCRIPTORS = 1000


def run_many_idle(b):
    """As many idle connections as one process may hold (and 2,000, to see that memory per
    connection stays flat), with calls on one more connection while they are open."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if limit == resource.RLIM_INFINITY:
        limit = 1 << 20
    most = max(0, limit - OWN_DESCRIPTORS)
    counts = sorted({min(2000, most), most} - {0})
    plans = [("showcase", "showcase", ["--func", "Showcase.echo"]), ("ws-echo", "ws-echo", [])]
    results = {(label, n): [] for label, _, _ in plans for n in counts}
    for rnd in range(b.args.rounds):
        for n in counts:
            for label, key, extra in plans:
                log(f"many idle, round {rnd + 1}/{b.args.rounds}: {label}, {n} connections")
                r = b.measure(key, extra + ["--idle", str(n), "--conns", "1", "--depth", "1",
                                            "--seconds", str(b.args.seconds), "--warmup", "0.5", "--settle", "1"],
                              with_pid=True)
                if r:
                    r["kib_per_conn"] = (r["rss_after_kb"] - r["rss_before_kb"]) / (n + 1)
                    if r["idle_dropped"]:
                        log(f"  {label}: {r['idle_dropped']} idle connections dropped by the server")
                results[(label, n)].append(r)
    return limit, counts, plans, results


def print_many_idle(many):
    limit, counts, plans, results = many
    print(f"\n## Many idle connections (file limit {limit} per process), and calls on one more connection"
          " while they are open (median of rounds)\n")
    print(f"{'server':14} | {'idle':>6} | {'KiB per connection':>18} | {'opened/s':>9} | "
          f"{'calls/s':>8} | {'p50 us':>7} | {'p99 us':>7} | {'dropped':>7}")
    for n in counts:
        for label, _, _ in plans:
            rs = results[(label, n)]
            per, opened, rate, p50, p99, dropped = (median_of(rs, f) for f in (
                "kib_per_conn", "idle_open_rate", "rate", "p50_us", "p99_us", "idle_dropped"))
            if per is None:
                print(f"{label:14} | {n:>6} | {'-':>18} | {'-':>9} | {'-':>8} | {'-':>7} | {'-':>7} | {'-':>7}")
                continue
            print(f"{label:14} | {n:>6} | {per:18.1f} | {opened / 1e3:8.1f}k | {fmt_rate(rate):>8} | "
                  f"{p50:7.0f} | {p99:7.0f} | {dropped:7.0f}")


def print_rest(stream, uploads, idle):
    print("\n## Streams")
    if stream:
        print(f"Showcase.count, 100,000 rows, 1 connection: {stream['rows_rate'] / 1e3:.0f}k rows/s")
    else:
        print("Showcase.count: -")
    print("\n## Uploads of 16 MiB, one at a time (8 in a row)\n")
    print(f"{'server':38} | {'MiB/s':>8} | {'peak memory rise':>16} | {'x blob size':>11}")
    for label, r in uploads:
        if not r:
            print(f"{label:38} | {'-':>8} | {'-':>16} | {'-':>11}")
            continue
        rise = (r["hwm_after_kb"] - r["rss_before_kb"]) / 1024
        print(f"{label:38} | {r['upload_bytes_rate'] / 2**20:8.0f} | {rise:13.1f} MiB | {rise / 16:11.2f}")
    print("\n## Memory per idle connection (1,000 open, one call each), and connections opened per second\n")
    print(f"{'server':38} | {'KiB per connection':>18} | {'opened/s':>9}")
    for label, r in idle:
        per = "-" if not r else f"{(r['rss_after_kb'] - r['rss_before_kb']) / 1000:.1f}"
        opened = "-" if not r else f"{r['open_rate'] / 1e3:.1f}k"
        print(f"{label:38} | {per:>18} | {opened:>9}")


def run_hostile(build):
    """Runs every bench/hostile/*.mjs attack; each prints one JSON line per attack."""
    results = []
    folder = os.path.join(HERE, "hostile")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".mjs"):
            continue
        log(f"hostile: {name}")
        try:
            done = subprocess.run(["node", os.path.join(folder, name), "--build", build], capture_output=True,
                                  text=True, timeout=600)
        except subprocess.TimeoutExpired:
            results.append({"attack": name, "error": "timed out"})
            continue
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if done.returncode != 0 or not lines:
            results.append({"attack": name, "error": (done.stderr.strip().splitlines() or ["failed"])[-1]})
        for line in lines:
            try:
                results.append(json.loads(line))
            except ValueError:
                results.append({"attack": name, "error": "unreadable: " + line[:60]})
    return results


def print_hostile(results):
    print("\n## Hostile clients: the server's peak memory growth and the longest wait of a healthy client\n")
    print(f"{'attack':44} | {'peak growth':>11} | {'bound':>8} | {'healthy max wait':>16}")
    print("-" * 89)
    for r in results:
        if "error" in r:
            print(f"{r['attack']:44} | {'-':>11} | {'-':>8} | {'-':>16}  ({r['error']})")
            continue
        print(f"{r['attack']:44} | {r['peak_growth_mib']:7.0f} MiB | {r['bound_mib']:4.0f} MiB | "
              f"{r['healthy_max_wait_ms']:13.0f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--port", type=int, default=19400)
    args = parser.parse_args()
    b = Bench(args)
    rows = [row for row in CALL_ROWS if b.available(row[1])]
    if len(rows) < len(CALL_ROWS):
        log("not built, left out: " + ", ".join(sorted({r[1] for r in CALL_ROWS} - {r[1] for r in rows})))
    started = time.time()
    calls = run_calls(b, rows)
    stream = run_stream(b) if b.available("showcase") else None
    uploads = run_uploads(b)
    idle = run_idle(b)
    many = run_many_idle(b) if b.available("showcase") else None
    hostile = run_hostile(args.build)
    load = os.getloadavg()
    print(f"# corvane benchmark: {b.cores} cores; server {'pinned to core 0' if b.pin else 'not pinned'}, "
          f"load generator on {b.loadgen_threads} threads{' (cores 1-' + str(b.cores - 1) + ')' if b.pin else ''}; "
          f"load average {load[0]:.1f}; {time.time() - started:.0f} s")
    print_calls(calls, rows)
    print_rest(stream, uploads, idle)
    if many:
        print_many_idle(many)
    print_hostile(hostile)
    return 0


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # figures only: never fail the caller
        log(f"benchmark stopped: {e}")
    sys.exit(0)
