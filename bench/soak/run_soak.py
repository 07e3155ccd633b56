#!/usr/bin/python3
"""Fault-injection soak of vexa-proxy: every datagram sent is delivered or counted, across faults.

The real binary runs for a given duration at a fraction of the rate this machine can carry (measured
first, briefly), fed by 100 exporters over 4 tenants (udpblast, source addresses 127.0.0.2 ...),
posting to collector-sink and polled every second by a fake control plane in this script. Phases,
in order, each with its own accounting row:

  measure          unlimited sender, for the maximum rate (its accounting closes too)
  warm-up          everything healthy
  collector 5xx    the collector answers 503
  collector down   the collector's listening socket and connections are closed (refused)
  collector stall  the collector holds its answers past the proxy's 12 s post time limit
  collector slow   the collector answers after 2 s
  cp down          the control plane's socket is closed
  cp 500           the control plane answers 500
  cp invalid       the control plane answers documents that do not decode
  config change    the control plane moves one exporter to another tenant, blocks another and
                   rotates the tenants' tokens (a filter replacement)
  restart          the proxy is ended with SIGTERM half-way and started again
  cool-down        everything healthy

"collector down" is the outage with the default delivery (one post at a time, no retry, no spool):
the batches it meets are lost, and counted. Then the proxy is restarted with a second configuration
whose "delivery" section has retries and a spool (in the work directory), for three more phases:

  outage, spool on        the collector down for --outage seconds (120, 10 with --quick) while the
                          exporters send, then up while they go on: the spool takes the batches
                          and is replayed beside live traffic; no spool loss, nothing failed
  restart in outage       the collector down; SIGTERM (the graceful end spools what the proxy
                          holds), a new process started while it is still down and sent to, then
                          the collector up: the new process replays the old one's batches
  kill -9 while spooling  the collector down; once the sender has stopped, SIGKILL while a spool
                          file is being written; a new process, then the collector up: the whole
                          files are replayed, the torn one is counted (spoolTorn), never posted

Between phases the sender stops and the pipeline drains (socket read, open batches closed by their
timer, queue posted, nothing in flight or in the spool, collector idle), so that each row is closed
on its own:

  sent = delivered + kernel drops + counted drops + held + lost + unexplained

delivered: records the collector answered with 2xx to a client that was still there, each batch
once (collector-sink's "delivered_records"); kernel drops: the proxy socket's own drop count
(/proc/net/udp*); counted drops: the proxy's named counters of datagrams, read over JSON-RPC
(vexa_proxy_get_cntrs), the spool's losses among them; held: the change over the phase of the
datagrams the proxy holds in flight or in its spool (its gauges; 0 once drained). Nothing is
inferred by subtraction but "lost", only in the kill phase: what the killed process held in its
memory (queue, open batches, posts in flight, the spool write it was in) has no counter left to
name it, so it is sent - delivered - kernel drops - counted drops - held, printed as "lost in
memory". Elsewhere a datagram that no counter names stays unexplained.

The RSS of vexa-proxy is sampled every second; drift is the mean of the last third of the samples
after warm-up against the mean of all of them, up to the delivery phases (each of which starts a new
process). Prints one table and a last line "unexplained=N rss_drift=+X.X%"; exits 1 when anything
is unexplained, the drift passes 10 %, or a fault did not show, 2 on a usage error.

Standard library only; run it with Debian's /usr/bin/python3.
"""

import argparse
import atexit
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import run_e2e as e2e  # noqa: E402  (the shared harness pieces: processes, /proc readers, sender)

REPO = e2e.REPO
MAX_DRIFT = 0.10          # RSS drift allowed, last third of the run against the run after warm-up
STALL_MS = 15000          # past the proxy's 12 s post time limit
SLOW_MS = 2000            # well inside it
STALL_MIN_S = 16.0        # a stall phase sends long enough for its first post to time out
QUIET_READS = 2           # equal counter readings in a row that make a drained pipeline
QUIET_STEP_S = 0.5
BATCH_INTERVAL_S = 1.0    # the proxy's batch timer: open batches close within it
DRAIN_LIMIT_S = 90.0      # a pipeline still moving after this is reported, not waited for
TERM_LIMIT_S = 20.0       # SIGTERM to exit (the proxy's drain deadline is 5 s)
OUTAGE_S = 120.0          # "outage, spool on": the collector down this long (--outage)
OUTAGE_QUICK_S = 10.0
# The delivery phases' other sending times (full run, --quick): sending after the collector's
# return in "outage, spool on", before and after the restart in "restart in outage", before the
# kill in "kill -9 while spooling".
DELIVERY_TIMES = {"up": (20.0, 2.0), "restart": (30.0, 4.0), "kill": (20.0, 3.0)}
KILL_TRIES = 3            # sender runs after which the kill looks for a spool write in progress
KILL_WATCH_S = 3.0        # how long after a run it looks (the batch timer closes open batches)
SPOOL_RECORD_BYTES = 64   # a spooled datagram's bytes beyond its payload, generously
# Retries and a spool: a post that finds the collector down is retried or spooled, and the
# spool is replayed once it answers (a retry wait of at most 1 s finds it back quickly).
DELIVERY_SETTINGS = {"max_in_flight": 4, "max_attempts": 4, "retry_initial_ms": 200, "retry_max_ms": 1000,
                     "retry_max_age_ms": 5000}
CP_PATH_CONFIG = "/public/vexa-agent/control/config"
CP_PATH_STATS = "/public/vexa-agent/control/stats"
AGENT_ID = 7
AGENT_TOKEN = "soak-agent-token"

# The transmitter's "Delivery" group (posts in flight, retries, the spool).
DELIVERY = "UdpProxy/Delivery/"
# The proxy's counters of datagrams that did not reach the collector, by where they ended, as
# "group path/counter name" under vexa_proxy_get_cntrs. Each column of the table is one or more.
DROP_COUNTERS = [
    ("rxdrop", ["UdpProxy/Udp Veth/Udp Veth/ErrRxDrop"]),
    ("notfwd", ["UdpProxy/Proxy/udpRxPktsNotForwarded"]),
    ("blocked", ["UdpProxy/Proxy/UdpRxPktsBlocked"]),
    ("refused", ["UdpProxy/Proxy/udpRxPktsRefused"]),
    ("qfull", ["UdpProxy/Proxy/udpRxChanFullPkts"]),
    ("postfail", ["UdpProxy/Proxy/httpTxPktsFailed"]),
    ("abandon", ["UdpProxy/Proxy/httpTxPktsAbandoned"]),
    ("other", ["UdpProxy/Udp Veth/Udp Veth/ErrBadExporterIp", "UdpProxy/Udp Veth/Udp Veth/ErrRxParse",
               "UdpProxy/Udp Veth/Udp Veth/ErrRxTooLong"]),
    ("spool", [DELIVERY + "spoolWriteFailedPkts", DELIVERY + "spoolExpiredPkts", DELIVERY + "spoolDroppedPkts"]),
]
# Datagrams the proxy holds outside its queue: taken from it and not yet ended (posting, or waiting
# for a retry), and in the spool. Gauges: at a phase boundary, once drained, they are 0.
HELD_GAUGES = [DELIVERY + "httpTxPktsInFlight", DELIVERY + "spoolPkts"]
# Read for the drain test and the checks of what each fault did.
WATCH_COUNTERS = ["UdpProxy/Proxy/pktsBatchGets", "UdpProxy/Proxy/pktsBatchPuts",
                  "UdpProxy/Proxy/httpTxPosts", "UdpProxy/Proxy/httpTxPostsFailed",
                  "UdpProxy/Proxy/httpStatusFailed", "UdpProxy/Proxy/udpRxChanFull",
                  "UdpProxy/Proxy/udpRxPkts", "UdpProxy/Udp Veth/Udp Veth/RxPkts",
                  "UdpProxy/Udp Veth/Udp Veth/ErrRxKernelDrop", "Proxy/filterUpdates",
                  DELIVERY + "httpTxInFlight", DELIVERY + "httpTxRetries", DELIVERY + "spoolBatches",
                  DELIVERY + "spoolWritten", DELIVERY + "spoolReplayed"] + HELD_GAUGES

log = e2e.log


# ---------------------------------------------------------------------------------------------
# The fake control plane

def exporters_config(exporters, moved=None, blocked=None):
    """The traffic filter list: every exporter on its tenant; `moved` (index) goes to the next
    tenant, `blocked` (index) is blocked."""
    rows = []
    for i, e in enumerate(exporters):
        row = {"ip": e["ip"] + "/32", "name": e["name"], "tenant": e["tenant"]}
        if i == moved:
            row["tenant"] = e["moved_to"]
        if i == blocked:
            row["is_blacklist"] = True
        rows.append(row)
    return {"enable_whitelist": True, "ip_list": rows}


def tenant_tokens(tenants, generation):
    return {f"tenant-{t}": {"jwt": f"{e2e.TENANT_TOKEN.format(t)}-g{generation}"} for t in range(tenants)}


# Bodies answered with status 200 that the proxy must refuse to decode; a response it decodes but
# that is empty ("{}", "null") is valid and would stop forwarding, so none of these is one.
INVALID_DOCS = [
    b'{"traffic_filter": {"enable_whitelist": true, "ip_list": [',
    b"not json at all",
    b'{"tenants": 5}',
    b'{"udp_proxy": {"enabled": "yes"}}',
    b"",
    b'[{"jwt": "x"}]',
    b'{"traffic_filter": {"ip_list": "10.0.0.0/8"}}',
    b'{"jwt": "a\x00b", "udp_proxy": {"enabled": true}}',
]


class ControlPlane:
    """The agent service: serves configuration documents and takes statistics posts. Modes: "ok",
    "500", "invalid"; `down()` closes its socket (connections refused), `up()` listens again on the
    same port. Thread-safe."""

    def __init__(self, docs):
        self.lock = threading.Lock()
        self.docs = docs          # version -> document
        self.version = 1
        self.mode = "ok"
        self.fetches = 0          # configuration requests answered, by any mode
        self.version_served = {}  # version -> documents of it served
        self.served = {"ok": 0, "500": 0, "invalid": 0}
        self.stats_posts = 0
        self.bad_requests = 0     # missing or wrong agent headers
        self.server = None
        self.thread = None
        self.port = e2e.free_port(socket.SOCK_STREAM)

    def snapshot(self):
        with self.lock:
            return {"fetches": self.fetches, "served": dict(self.served), "stats_posts": self.stats_posts,
                    "version_served": dict(self.version_served),
                    "bad_requests": self.bad_requests, "up": self.server is not None}

    def set(self, mode=None, version=None):
        with self.lock:
            if mode is not None:
                self.mode = mode
            if version is not None:
                self.version = version

    def up(self):
        cp = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def agent_ok(self):
                return self.headers.get("x_agent_id") == str(AGENT_ID) and \
                    self.headers.get("x_agent_token") == AGENT_TOKEN

            def answer(self, status, body, ctype="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path != CP_PATH_CONFIG:
                    return self.answer(404, b"not found\n", "text/plain")
                with cp.lock:
                    if not self.agent_ok():
                        cp.bad_requests += 1
                    cp.fetches += 1
                    mode = cp.mode
                    cp.served[mode] += 1
                    n = cp.served[mode]
                    doc = cp.docs[cp.version]
                    if mode == "ok":
                        cp.version_served[cp.version] = cp.version_served.get(cp.version, 0) + 1
                if mode == "500":
                    return self.answer(500, b'{"error": "injected"}')
                if mode == "invalid":
                    return self.answer(200, INVALID_DOCS[(n - 1) % len(INVALID_DOCS)])
                self.answer(200, json.dumps(doc).encode())

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n > 0 else b""
                if self.path != CP_PATH_STATS:
                    return self.answer(404, b"not found\n", "text/plain")
                try:
                    doc = json.loads(body)
                    ok = isinstance(doc, dict) and "stats" in doc and "exporters" in doc
                except ValueError:
                    ok = False
                with cp.lock:
                    if ok and self.agent_ok():
                        cp.stats_posts += 1
                    else:
                        cp.bad_requests += 1
                self.answer(200 if ok else 400, b"{}")

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        srv = Server(("127.0.0.1", self.port), Handler)
        th = threading.Thread(target=srv.serve_forever, name="control-plane", daemon=True)
        th.start()
        with self.lock:
            self.server, self.thread = srv, th

    def down(self):
        with self.lock:
            srv, th = self.server, self.thread
            self.server = self.thread = None
        if srv is not None:
            srv.shutdown()
            srv.server_close()
            th.join(timeout=10)


# ---------------------------------------------------------------------------------------------
# The proxy process

flatten = e2e.flatten  # {"A": {"B": {"c": 1}}} -> {"A/B/c": 1}


class Proxy:
    """One vexa-proxy process (a generation); the soak starts a second one at the restart."""

    def __init__(self, paths, workdir, cfg_path, rx_port, rpc_port, generation):
        self.paths, self.rx_port, self.rpc_port = paths, rx_port, rpc_port
        self.generation = generation
        self.out_path = os.path.join(workdir, f"vexa-proxy-{generation}.out")
        with open(self.out_path, "wb") as out:
            self.proc = e2e.spawn([paths["vexa-proxy"], "-config-file", cfg_path], out, subprocess.STDOUT,
                                  cwd=workdir)
        self.pid = self.proc.pid

    def wait_ready(self, limit=30):
        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"vexa-proxy ended at start with status {self.proc.returncode}; "
                                   f"see {self.out_path}")
            if e2e.udp_socket_state(self.rx_port) is None:
                return False
            return e2e.ctl(self.paths, self.rpc_port, "ping").returncode == 0
        e2e.wait_for(ready, limit, "vexa-proxy to answer ping", step=0.1)

    def counters(self):
        r = e2e.ctl(self.paths, self.rpc_port, "--json", "vexa_proxy_get_cntrs", '{"zero": true}')
        if r.returncode != 0:
            raise RuntimeError(f"vexa-ctl vexa_proxy_get_cntrs failed ({r.returncode}): {r.stderr.strip()}")
        return flatten(json.loads(r.stdout))

    def terminate(self):
        """SIGTERM, then waits for the end; returns the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return e2e.reap(self.proc, TERM_LIMIT_S)

    def kill(self):
        """SIGKILL, then waits for the end; returns the exit status."""
        self.proc.send_signal(signal.SIGKILL)
        return e2e.reap(self.proc, TERM_LIMIT_S)


# ---------------------------------------------------------------------------------------------
# RSS

class RssSampler:
    """Samples VmRSS of the current proxy process every second, tagged with the current phase."""

    def __init__(self):
        self.pid = None
        self.phase = None
        self.samples = []  # (phase, kB)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, name="rss", daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(1.0):
            pid, phase = self.pid, self.phase
            if pid is None or phase is None:
                continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.samples.append((phase, int(line.split()[1])))
                            break
            except OSError:
                pass  # the process is between generations

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)


def rss_drift(samples, after_phases):
    """(drift, base MB, last-third MB) over the samples of `after_phases`; None when too few."""
    kb = [v for p, v in samples if p in after_phases]
    if len(kb) < 6:
        return None
    base = sum(kb) / len(kb)
    tail = kb[len(kb) - len(kb) // 3:]
    last = sum(tail) / len(tail)
    return last / base - 1.0, base / 1024, last / 1024


# ---------------------------------------------------------------------------------------------
# The soak

class Soak:
    def __init__(self, args, paths, workdir):
        self.args, self.paths, self.workdir = args, paths, workdir
        self.rows = []
        self.missing = set()       # counters the proxy did not have
        self.rx_port = e2e.free_port(socket.SOCK_DGRAM)
        self.rpc_port = e2e.free_port(socket.SOCK_STREAM)
        self.exporters = e2e.exporter_table(args.exporters, args.tenants)
        for e in self.exporters:
            t = int(e["tenant"].split("-")[1])
            e["moved_to"] = f"tenant-{(t + 1) % args.tenants}"
        # The configuration change moves the first exporter and blocks the second.
        self.moved, self.blocked = 0, 1 if args.exporters > 1 else None
        self.cp = ControlPlane({
            1: {"jwt": "cp-jwt-1", "traffic_filter": exporters_config(self.exporters),
                "udp_proxy": {"enabled": True}, "http_proxy": {"enabled": False},
                "tenants": tenant_tokens(args.tenants, 1)},
            2: {"jwt": "cp-jwt-2",
                "traffic_filter": exporters_config(self.exporters, self.moved, self.blocked),
                "udp_proxy": {"enabled": True}, "http_proxy": {"enabled": False},
                "tenants": tenant_tokens(args.tenants, 2)},
        })
        self.collector = None
        self.proxy = None
        self.rss = RssSampler()
        self.rate = args.rate

    # ---- set-up

    def write_configs(self):
        agent = os.path.join(self.workdir, "agent-config.json")
        with open(agent, "w") as f:
            json.dump({"agent_id": AGENT_ID, "agent_token": AGENT_TOKEN,
                       "control_plane": {"method": "http", "host": "127.0.0.1", "port": self.cp.port}}, f)
        os.chmod(agent, 0o600)
        self.cfg = {
            "device_id": "soak",
            "rpc_port": self.rpc_port,
            "logger": os.path.join(self.workdir, "vexa-proxy.log"),
            "udp_proxy": {"rx_udp_port": self.rx_port, "tx_http_addr": "127.0.0.1",
                          "tx_http_port": self.collector.port, "is_use_https": False, "is_compress": False},
            "control_cfg": {"enabled": True, "poll_period_sec": 1, "agent_config_file_name": agent},
            # Until the control plane answers, the file's list is in force (forwarding stays off).
            "traffic_filter": exporters_config(self.exporters),
            "http_proxy": {"enabled": False},
            "tenants": tenant_tokens(self.args.tenants, 0),
        }
        self.cfg_path = os.path.join(self.workdir, "vexa-proxy.json")
        with open(self.cfg_path, "w") as f:
            json.dump(self.cfg, f, indent=1)

    def write_delivery_config(self, max_bytes):
        """The second configuration, for the delivery phases: the first one with retries and a
        spool in the work directory, `max_bytes` large."""
        self.spool_dir = os.path.join(self.workdir, "spool")
        cfg = dict(self.cfg)
        cfg["delivery"] = dict(DELIVERY_SETTINGS, spool={
            "dir": self.spool_dir, "max_bytes": int(max_bytes),
            "max_age_sec": int(max(3600, 10 * self.args.outage)), "replay_in_flight": 2})
        path = os.path.join(self.workdir, "vexa-proxy-delivery.json")
        with open(path, "w") as f:
            json.dump(cfg, f, indent=1)
        r = subprocess.run([self.paths["vexa-proxy"], "-config-file", path, "-check-config"],
                           capture_output=True, text=True, timeout=30)
        # An unknown key is only a warning: a program that does not know "delivery" would run
        # without retries or spool.
        if r.returncode != 0 or "configuration OK" not in r.stdout or "warning" in r.stdout + r.stderr:
            raise RuntimeError(f"vexa-proxy -check-config on {path} ({r.returncode}): "
                               f"{(r.stdout + r.stderr).strip()[-500:]}")
        return path

    def start_proxy(self, generation):
        self.proxy = Proxy(self.paths, self.workdir, self.cfg_path, self.rx_port, self.rpc_port, generation)
        self.proxy.wait_ready()
        self.rss.pid = self.proxy.pid

    def wait_forwarding(self):
        """Waits until the control plane has served a configuration to this process and taken the
        statistics post that follows it: the configuration was applied, forwarding is on."""
        base = self.cp.snapshot()["stats_posts"]
        e2e.wait_for(lambda: self.cp.snapshot()["stats_posts"] > base, 30,
                     "the proxy to apply the control plane's configuration", step=0.05)

    def collector_control(self, **mode):
        req = urllib.request.Request(f"http://127.0.0.1:{self.collector.control_port}/control",
                                     data=json.dumps(mode).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def collector_stats(self):
        return e2e.collector_stats(self.collector.control_port)

    # ---- measuring

    def snapshot(self):
        sock = e2e.udp_socket_state(self.rx_port) or {"drops": 0, "inode": None, "rx_queue": 0}
        return {"proxy": self.proxy.counters(), "collector": self.collector_stats(), "socket": sock,
                "cp": self.cp.snapshot(), "t": time.monotonic()}

    def begin_phase(self, name):
        self.rss.phase = name
        self.phase_started = time.monotonic()

    def held(self, counters):
        """Datagrams the proxy holds outside its queue (in flight, in the spool), by its gauges."""
        v = 0
        for n in HELD_GAUGES:
            if n not in counters:
                self.missing.add(n)
                continue
            v += int(counters[n])
        return v

    def quiesce(self, stopped_at, limit=DRAIN_LIMIT_S):
        """Waits until the pipeline has drained: socket read, open batches closed, queue posted,
        nothing in flight or in the spool, collector idle, counters still for QUIET_READS
        readings. Returns False when it was still moving `limit` seconds after `stopped_at`."""
        e2e.wait_drained(self.rx_port, timeout=30)
        last, same = None, 0
        deadline = stopped_at + limit
        while True:
            c = self.proxy.counters()
            col = self.collector_stats()
            key = tuple(c.get(k) for k in WATCH_COUNTERS) + (
                col["posts"], col["delivered_records"], col["rejected_records"], col["late_records"],
                col["duplicate_records"], col["in_progress"])
            now = time.monotonic()
            same = same + 1 if key == last else 0
            if now - stopped_at > BATCH_INTERVAL_S + 0.5 and col["in_progress"] == 0 and self.held(c) == 0 \
                    and same >= QUIET_READS:
                return True
            if now > deadline:
                log(f"soak: the pipeline was still moving {limit:.0f} s after the sender stopped "
                    f"({self.held(c)} datagrams held in flight or in the spool)")
                return False
            last = key
            time.sleep(QUIET_STEP_S)

    def blast(self, seconds, rate):
        a = types.SimpleNamespace(exporters=self.args.exporters, rate=rate, duration=seconds)
        return e2e.run_udpblast(self.paths["tools"], self.rx_port, a, self.args.size, self.workdir)

    def drops(self, before, after):
        """Datagram counters of the proxy between two readings of one process, by column."""
        out = {}
        for col, names in DROP_COUNTERS:
            v = 0
            for n in names:
                if n not in after:
                    self.missing.add(n)
                    continue
                v += int(after[n]) - int(before.get(n, 0))
            out[col] = v
        return out

    @staticmethod
    def delta(before, after, name):
        return int(after.get(name, 0)) - int(before.get(name, 0))

    def account(self, name, seconds, sent, b, a, drops, kernel, fault_ok, note="", lost=None):
        """One row. `b` and `a` are the readings at the phase's start and end (of the processes
        running then): what the proxy held in flight or in the spool at the start, and still holds
        at the end, enters as `held` (their difference; 0 when both boundaries drained). `lost`
        (the kill only) is what the proxy held in its memory when it was killed, found by
        subtraction: it is then given the rest of the row, and only a negative rest (more delivered
        or counted than sent) stays unexplained."""
        col0, col1 = b["collector"], a["collector"]
        delivered = col1["delivered_records"] - col0["delivered_records"]
        counted = sum(drops.values())
        held = self.held(a["proxy"]) - self.held(b["proxy"])
        rest = sent - delivered - kernel - counted - held
        if lost is not None:
            lost, rest = (rest, 0) if rest >= 0 else (0, rest)
        row = {
            "phase": name, "seconds": seconds, "sent": sent, "delivered": delivered, "kernel": kernel,
            **drops, "held": held, "lost": lost,
            "unexplained": rest,
            "rejected": col1["rejected_records"] - col0["rejected_records"],
            "late": col1["late_records"] - col0["late_records"],
            "duplicate": col1["duplicate_records"] - col0["duplicate_records"],
            "bad_posts": col1["bad_posts"] - col0["bad_posts"],
            "fault": fault_ok, "note": note,
        }
        row["wall"] = time.monotonic() - self.phase_started  # the phase with its drain
        samples = [v for p, v in self.rss.samples if p == name]
        row["rss_mb"] = sum(samples) / len(samples) / 1024 if samples else None
        self.rows.append(row)
        log(f"soak: {name}: sent {sent}, delivered {delivered}, kernel {kernel}, counted {counted} "
            f"{drops}, held {held}{'' if lost is None else f', lost in memory {lost}'}, "
            f"unexplained {row['unexplained']}, fault {'seen' if fault_ok else 'NOT SEEN'}, "
            f"{row['wall']:.0f} s with the drain{', ' + note if note else ''}")
        return row

    def phase(self, name, seconds, begin=None, end=None, fault=None, rate=None, during=None,
              drain_limit=DRAIN_LIMIT_S):
        """One phase on one process: begin the fault, send, end the fault, drain, account.
        `during(seconds)` runs while the sender sends."""
        self.begin_phase(name)
        log(f"soak: phase {name}: {seconds:.1f} s")
        b = self.snapshot()
        if begin:
            begin()
        if during:
            res = {}
            th = threading.Thread(target=lambda: res.update(self.blast(seconds, self.rate if rate is None else rate)))
            th.start()
            try:
                during(seconds)
            finally:
                th.join()
            if "sent" not in res:
                raise RuntimeError("udpblast failed; see udpblast.err")
            sent = res
        else:
            sent = self.blast(seconds, self.rate if rate is None else rate)
        stopped = time.monotonic()
        if end:
            end()
        self.quiesce(stopped, drain_limit)
        a = self.snapshot()
        if a["socket"]["inode"] != b["socket"]["inode"]:
            raise RuntimeError("the proxy's socket changed within a phase")
        drops = self.drops(b["proxy"], a["proxy"])
        kernel = a["socket"]["drops"] - b["socket"]["drops"]
        ok, note = fault(b, a) if fault else (True, "")
        return self.account(name, sent["seconds"], sent["sent"], b, a, drops, kernel, ok, note), sent

    def restart_phase(self, name, seconds):
        """The first half on the running process, SIGTERM once the sender stopped and the socket
        was read (open batches, queued batches and posts in flight are the proxy's to flush), the
        second half on a new process from the moment it has bound the port (forwarding comes on
        with its first configuration)."""
        self.begin_phase(name)
        log(f"soak: phase {name}: {seconds:.1f} s, SIGTERM half-way")
        b = self.snapshot()
        first = self.blast(seconds / 2, self.rate)
        e2e.wait_drained(self.rx_port, timeout=30)
        # The last reading of the old process: everything it counted until the end is in it, but
        # for what its graceful end does with the batches it holds, which its final log reports.
        pre = self.snapshot()
        old = self.proxy
        rc, shutdown = self.graceful_end()
        self.start_proxy(old.generation + 1)
        n0 = self.snapshot()
        second = self.blast(seconds / 2, self.rate)
        stopped = time.monotonic()
        self.quiesce(stopped)
        a = self.snapshot()
        drops = self.drops(b["proxy"], pre["proxy"])
        for k, v in self.drops(n0["proxy"], a["proxy"]).items():
            drops[k] += v
        for col in self.SHUTDOWN_FIELDS.values():
            drops[col] += shutdown.get(col, 0)
        kernel = (pre["socket"]["drops"] - b["socket"]["drops"]) + (a["socket"]["drops"] - n0["socket"]["drops"])
        ok = rc == 0 and self.proxy.pid != old.pid and shutdown["found"]
        note = f"exit status {rc}"
        if not shutdown["found"]:
            note += ", no graceful-end log entry"
        elif shutdown["failed_posts"] and not shutdown["has_failed_pkts"]:
            note += f", {shutdown['failed_posts']} posts failed at the end and the log gives no datagram count"
        return self.account(name, first["seconds"] + second["seconds"], first["sent"] + second["sent"], b, a,
                            drops, kernel, ok, note)

    def graceful_end(self):
        """SIGTERM to the running process; returns its exit status and what its graceful end's log
        entry says it did with the datagrams it held (see shutdown_counts)."""
        path = os.path.join(self.workdir, "vexa-proxy.log")
        log_size = os.path.getsize(path) if os.path.exists(path) else 0
        # The graceful end logs its entry at info level when nothing was lost: let it through.
        r = e2e.ctl(self.paths, self.rpc_port, "logger_set_level", '{"service": "Proxy", "level": "info"}')
        if r.returncode != 0:
            raise RuntimeError(f"vexa-ctl logger_set_level failed ({r.returncode}): {r.stderr.strip()}")
        rc = self.proxy.terminate()
        return rc, self.shutdown_counts(log_size)

    # The graceful end's log entry: its datagram fields, by the table column they belong to.
    SHUTDOWN_FIELDS = {"abandoned_pkts": "abandon", "refused_pkts": "qfull", "failed_pkts": "postfail"}

    def shutdown_counts(self, offset):
        """What the ended process's log says its graceful end did with the datagrams it held, by
        column, from the log entries written after `offset`; "found" tells whether there was one,
        "failed_posts" the posts that failed then, "spooled_pkts" the datagrams it wrote to the
        spool (still held: the next process posts them)."""
        path = os.path.join(self.workdir, "vexa-proxy.log")
        found = {"found": False}
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                for line in f:
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    if not isinstance(e, dict) or "abandoned_pkts" not in e:
                        continue
                    found["found"] = True
                    for field, col in self.SHUTDOWN_FIELDS.items():
                        found[col] = found.get(col, 0) + int(e.get(field, 0))
                    found["failed_posts"] = found.get("failed_posts", 0) + int(e.get("failed_posts", 0))
                    found["spooled_pkts"] = found.get("spooled_pkts", 0) + int(e.get("spooled_pkts", 0))
                    found["has_failed_pkts"] = "failed_pkts" in e
        except OSError:
            pass
        return found

    # ---- the delivery phases (the second configuration: retries and a spool)

    def spool_files(self):
        """(whole batch files, files of writes that never reached their rename) in the spool."""
        try:
            names = os.listdir(self.spool_dir)
        except OSError:
            return 0, 0
        return sum(n.endswith(".batch") for n in names), sum(n.endswith(".tmp") for n in names)

    def use_delivery_config(self, times):
        """Ends the running process (drained: it holds nothing) and starts one with the second
        configuration. The spool may hold twice what the longest of the delivery phases sends at
        their rate; that rate is the soak's, lowered when twice that would pass half the free space
        of the work directory."""
        self.delivery_rate = self.rate
        longest = max(self.args.outage + times["up"], times["restart"], KILL_TRIES * times["kill"])
        need = self.rate * longest * (self.args.size + SPOOL_RECORD_BYTES)
        free = shutil.disk_usage(self.workdir).free
        if need > free / 4:
            self.delivery_rate = max(1.0, self.rate * free / 4 / need)
            need = self.delivery_rate * longest * (self.args.size + SPOOL_RECORD_BYTES)
            log(f"soak: the delivery phases send {self.delivery_rate:.0f}/s: "
                f"{free / 2**30:.1f} GiB free in {self.workdir}")
        path = self.write_delivery_config(2 * need + (64 << 20))
        rc = self.proxy.terminate()
        if rc != 0:
            raise RuntimeError(f"vexa-proxy ended with status {rc} before the delivery phases")
        self.cfg_path = path
        self.start_proxy(self.proxy.generation + 1)
        self.wait_forwarding()
        log(f"soak: the delivery phases run with {path} (spool {self.spool_dir}, {2 * need / 2**20:.0f} MiB)")

    def across_restart(self, b, pre, n0, a):
        """Drops, kernel drops and spool figures of a phase that ran over two processes: the old one
        from `b` to its last reading `pre`, the new one from its start (`n0` for the socket) to `a`."""
        drops = self.drops(b["proxy"], pre["proxy"])
        for k, v in self.drops({}, a["proxy"]).items():
            drops[k] += v
        kernel = (pre["socket"]["drops"] - b["socket"]["drops"]) + (a["socket"]["drops"] - n0["socket"]["drops"])
        fig = self.add_figures(self.spool_figures(b["proxy"], pre["proxy"]),
                               self.spool_figures(None, a["proxy"], new_process=True))
        return drops, kernel, fig

    def spool_figures(self, b, a, new_process=False):
        """The delivery counters between two readings of one process (`new_process`: from its
        start, `b` unused) as a dict of short names."""
        base = {} if new_process else b
        names = ["spoolWritten", "spoolReplayed", "spoolTorn", "httpTxRetries", "spoolWriteFailedPkts",
                 "spoolExpiredPkts", "spoolDroppedPkts"]
        out = {n: self.delta(base, a, DELIVERY + n) for n in names}
        out["spoolLostPkts"] = out["spoolWriteFailedPkts"] + out["spoolExpiredPkts"] + out["spoolDroppedPkts"]
        return out

    @staticmethod
    def add_figures(x, y):
        return {k: x.get(k, 0) + y.get(k, 0) for k in set(x) | set(y)}

    def delivered_in_full(self, row, fig, a):
        """The common verdict of a phase with the spool: nothing lost to the spool, no post failed
        or batch abandoned for good, the spool and the posts in flight back to 0, no malformed
        post. Returns (ok, text)."""
        held_end = self.held(a["proxy"])
        ok = fig["spoolLostPkts"] == 0 and row["postfail"] == 0 and row["abandon"] == 0 and held_end == 0 \
            and row["bad_posts"] == 0
        text = (f"{fig['spoolWritten']} batches spooled, {fig['spoolReplayed']} replayed, "
                f"{fig['httpTxRetries']} retries, spool losses {fig['spoolLostPkts']}, "
                f"held at the end {held_end}")
        return ok, text

    def outage_phase(self, name, outage, up_s, drain_limit):
        """The collector down for `outage` seconds while the exporters send, then up while they go
        on for `up_s` seconds: the spool takes the batches and is replayed beside live traffic."""
        def during(_seconds):
            time.sleep(outage)
            self.collector_control(down=False)

        res = {}

        def seen(b, a):
            res["fig"] = fig = self.spool_figures(b["proxy"], a["proxy"])
            res["b"], res["a"] = b, a
            downs = a["collector"]["downs"] - b["collector"]["downs"]
            ok = downs == 1 and fig["spoolWritten"] > 0 and fig["spoolReplayed"] > 0 and fig["spoolTorn"] == 0
            return ok, f"collector down {outage:.0f} s"

        log(f"soak: phase {name}: collector down {outage:.0f} s, then up for {up_s:.0f} s")
        row, _ = self.phase(name, outage + up_s, begin=lambda: self.collector_control(down=True), fault=seen,
                            during=during, rate=self.delivery_rate, drain_limit=drain_limit)
        ok, text = self.delivered_in_full(row, res["fig"], res["a"])
        row["fault"] = row["fault"] and ok
        row["note"] += ", " + text
        return row

    def restart_outage_phase(self, name, first_s, second_s, drain_limit):
        """The collector down; `first_s` seconds sent to the running process, SIGTERM (its graceful
        end writes what it holds to the spool), a new process started while the collector is still
        down, forwarding, `second_s` seconds sent to it, then the collector up: the new process
        replays the old one's batches and its own."""
        self.begin_phase(name)
        log(f"soak: phase {name}: collector down, SIGTERM after {first_s:.1f} s, "
            f"{second_s:.1f} s to the new process, then up")
        b = self.snapshot()
        self.collector_control(down=True)
        first = self.blast(first_s, self.delivery_rate)
        e2e.wait_drained(self.rx_port, timeout=30)
        pre = self.snapshot()
        old = self.proxy
        rc, shutdown = self.graceful_end()
        self.start_proxy(old.generation + 1)
        self.wait_forwarding()
        n0 = self.snapshot()
        spool_at_start = int(n0["proxy"].get(DELIVERY + "spoolPkts", 0))
        second = self.blast(second_s, self.delivery_rate)
        stopped = time.monotonic()
        self.collector_control(down=False)
        self.quiesce(stopped, drain_limit)
        a = self.snapshot()
        # The new process is counted from its start (every counter began at 0).
        drops, kernel, fig = self.across_restart(b, pre, n0, a)
        for col in self.SHUTDOWN_FIELDS.values():
            drops[col] += shutdown.get(col, 0)
        spooled_at_end = shutdown.get("spooled_pkts", 0)
        replayed_new = self.delta({}, a["proxy"], DELIVERY + "spoolReplayed")
        downs = a["collector"]["downs"] - b["collector"]["downs"]
        ok = rc == 0 and shutdown["found"] and spooled_at_end > 0 and downs == 1 and \
            spool_at_start >= spooled_at_end and replayed_new > 0 and fig["spoolTorn"] == 0
        note = (f"exit status {rc}, the graceful end spooled {spooled_at_end} datagrams, the new process "
                f"found {spool_at_start} in the spool and replayed {replayed_new} batches")
        if not shutdown["found"]:
            note += ", no graceful-end log entry"
        row = self.account(name, first["seconds"] + second["seconds"], first["sent"] + second["sent"], b, a,
                           drops, kernel, ok, note)
        ok2, text = self.delivered_in_full(row, fig, a)
        row["fault"] = row["fault"] and ok2
        row["note"] += ", " + text
        return row

    def kill_phase(self, name, seconds, drain_limit):
        """The collector down, the exporters send for `seconds` (the spool takes the batches); once
        the sender has stopped and the socket was read, SIGKILL as soon as a spool file is being
        written (its `.tmp` seen; another short run when none was within KILL_WATCH_S). A new
        process is started, the collector comes up: the whole files are replayed, the torn ones
        counted and never posted. What the killed process held in memory (queue, open batches,
        posts in flight, the write it was in) is lost with no counter to name it: the row gives it
        by subtraction as "lost in memory"."""
        self.begin_phase(name)
        log(f"soak: phase {name}: collector down, {seconds:.1f} s sent, SIGKILL while spooling")
        b = self.snapshot()
        self.collector_control(down=True)
        sent = secs = 0
        caught = None
        for attempt in range(KILL_TRIES):
            r = self.blast(seconds if attempt == 0 else min(seconds, 2.0), self.delivery_rate)
            sent += r["sent"]
            secs += r["seconds"]
            e2e.wait_drained(self.rx_port, timeout=30)
            # The killed process's last reading: what it counts after it is lost with it.
            pre = self.snapshot()
            deadline = time.monotonic() + KILL_WATCH_S
            while caught is None and time.monotonic() < deadline:
                try:
                    tmp = [n for n in os.listdir(self.spool_dir) if n.endswith(".tmp")]
                except OSError:
                    tmp = []
                if tmp:
                    caught = tmp[0]
                    break
                time.sleep(0.0005)
            if caught is not None:
                break
            log(f"soak: {name}: no spool write in progress within {KILL_WATCH_S:.0f} s after run {attempt + 1}")
        old = self.proxy
        rc = old.kill()
        whole, torn_files = self.spool_files()
        self.start_proxy(old.generation + 1)
        self.wait_forwarding()
        n0 = self.snapshot()
        spool_at_start = int(n0["proxy"].get(DELIVERY + "spoolPkts", 0))
        stopped = time.monotonic()
        self.collector_control(down=False)
        self.quiesce(stopped, drain_limit)
        a = self.snapshot()
        drops, kernel, fig = self.across_restart(b, pre, n0, a)
        torn_new = self.delta({}, a["proxy"], DELIVERY + "spoolTorn")
        replayed_new = self.delta({}, a["proxy"], DELIVERY + "spoolReplayed")
        # A duplicate needs a delivered post whose answer the proxy never read: a failed attempt
        # of the new process (the old one posted nothing the collector, down, could answer).
        failed_new = self.delta({}, a["proxy"], "UdpProxy/Proxy/httpTxPostsFailed") + \
            self.delta({}, a["proxy"], "UdpProxy/Proxy/httpStatusFailed")
        dup_posts = a["collector"]["duplicate_posts"] - b["collector"]["duplicate_posts"]
        downs = a["collector"]["downs"] - b["collector"]["downs"]
        # The collector was down while the killed process ran and the new one was sent nothing:
        # what it delivered came from the spool, and only from the whole files.
        delivered = a["collector"]["delivered_records"] - b["collector"]["delivered_records"]
        ok = rc == -signal.SIGKILL and caught is not None and torn_files > 0 and torn_new == torn_files \
            and downs == 1 and (whole == 0 or replayed_new > 0) and dup_posts <= failed_new \
            and delivered == spool_at_start
        note = (f"killed ({rc}) {'while writing ' + caught if caught else 'with no spool write seen'}; "
                f"left {whole} whole files and {torn_files} torn, the new process counted {torn_new} torn, "
                f"found {spool_at_start} datagrams in the spool and replayed {replayed_new} batches "
                f"({delivered} datagrams delivered); "
                f"{dup_posts} duplicate posts against {failed_new} failed attempts")
        row = self.account(name, secs, sent, b, a, drops, kernel, ok, note, lost=0)
        ok2, text = self.delivered_in_full(row, fig, a)
        row["fault"] = row["fault"] and ok2
        row["note"] += f", {text}; {row['lost']} datagrams lost in memory (queue, open batches, in flight)"
        return row

    # ---- the run

    def plan(self):
        """Seconds of sending per phase for the requested duration (the stall phase needs at least
        STALL_MIN_S for its posts to reach the time limit)."""
        weights = {"warm-up": 1.5, "collector 5xx": 1, "collector down": 1, "collector stall": 1.5,
                   "collector slow": 1, "cp down": 1, "cp 500": 1, "cp invalid": 1, "config change": 1,
                   "restart": 1.5, "cool-down": 1}
        total = self.args.duration
        unit = total / sum(weights.values())
        secs = {k: w * unit for k, w in weights.items()}
        if secs["collector stall"] < STALL_MIN_S:
            rest = total - STALL_MIN_S
            others = sum(w for k, w in weights.items() if k != "collector stall")
            secs = {k: (w * rest / others if k != "collector stall" else STALL_MIN_S) for k, w in weights.items()}
        return secs

    def run(self):
        args = self.args
        self.collector = e2e.Collector(self.paths, self.workdir, control=True)
        self.cp.up()
        self.write_configs()
        self.start_proxy(1)
        self.wait_forwarding()
        secs = self.plan()

        if not self.rate:
            _, sent = self.phase("measure", args.measure, rate=0)
            row = self.rows[-1]
            max_rate = row["delivered"] / (sent["seconds"] or 1)
            self.rate = max(1.0, args.fraction * max_rate)
            log(f"soak: maximum rate {max_rate:.0f}/s delivered, offered {sent['sent'] / sent['seconds']:.0f}/s; "
                f"the soak sends {self.rate:.0f}/s ({args.fraction:g} of it)")
        self.max_rate_note = f"{self.rate:.0f}/s"

        def coll(**m):
            return lambda: self.collector_control(**m)

        def d(b, a, k):
            return self.delta(b["proxy"], a["proxy"], k)

        def cd(b, a, k):
            return a["collector"][k] - b["collector"][k]

        def cpd(b, a, k):
            if k in ("fetches", "stats_posts"):
                return a["cp"][k] - b["cp"][k]
            return a["cp"]["served"][k] - b["cp"]["served"][k]

        self.phase("warm-up", secs["warm-up"])
        self.phase("collector 5xx", secs["collector 5xx"], coll(status=503), coll(status=200),
                   lambda b, a: (cd(b, a, "rejected_posts") > 0, f"{cd(b, a, 'rejected_posts')} posts answered 503"))
        # The outage without a spool (the default delivery): the batches it meets are lost, counted.
        self.phase("collector down", secs["collector down"], coll(down=True), coll(down=False),
                   lambda b, a: (d(b, a, "UdpProxy/Proxy/httpTxPostsFailed") > 0 and cd(b, a, "downs") == 1
                                 and d(b, a, "UdpProxy/Proxy/httpTxPktsFailed") > 0
                                 and d(b, a, DELIVERY + "spoolWritten") == 0,
                                 f"{d(b, a, 'UdpProxy/Proxy/httpTxPostsFailed')} posts failed, "
                                 f"{d(b, a, 'UdpProxy/Proxy/httpTxPktsFailed')} datagrams counted lost"))
        self.phase("collector stall", secs["collector stall"], coll(delay_ms=STALL_MS), coll(delay_ms=0),
                   lambda b, a: (cd(b, a, "late_posts") > 0, f"{cd(b, a, 'late_posts')} posts timed out"))
        self.phase("collector slow", secs["collector slow"], coll(delay_ms=SLOW_MS), coll(delay_ms=0),
                   lambda b, a: (cd(b, a, "delivered_posts") > 0 and cd(b, a, "late_posts") == 0,
                                 f"{cd(b, a, 'delivered_posts')} posts answered after {SLOW_MS} ms"))
        # Down, the control plane answers nothing; the proxy keeps its configuration and forwards,
        # and fetches again once it is back (during the drain).
        def cp_up():
            n = self.cp.snapshot()["fetches"]
            self.cp.up()
            e2e.wait_for(lambda: self.cp.snapshot()["fetches"] > n, 30, "the proxy to fetch again", step=0.05)

        self.phase("cp down", secs["cp down"], self.cp.down, cp_up,
                   lambda b, a: (cpd(b, a, "fetches") > 0 and cd(b, a, "delivered_records") > 0,
                                 "forwarding went on, fetches resumed after"))
        self.phase("cp 500", secs["cp 500"], lambda: self.cp.set(mode="500"), lambda: self.cp.set(mode="ok"),
                   lambda b, a: (cpd(b, a, "500") > 0 and cd(b, a, "delivered_records") > 0,
                                 f"{cpd(b, a, '500')} fetches answered 500"))
        self.phase("cp invalid", secs["cp invalid"], lambda: self.cp.set(mode="invalid"),
                   lambda: self.cp.set(mode="ok"),
                   lambda b, a: (cpd(b, a, "invalid") > 0 and d(b, a, "Proxy/filterUpdates") == 0
                                 and cd(b, a, "delivered_records") > 0,
                                 f"{cpd(b, a, 'invalid')} invalid documents, nothing applied"))
        moved = self.exporters[self.moved]

        def change_seen(b, a):
            upd = d(b, a, "Proxy/filterUpdates")
            blocked = d(b, a, "UdpProxy/Proxy/UdpRxPktsBlocked")
            t = a["collector"]["tenants"].get(moved["moved_to"], {}).get(moved["name"], {}).get("delivered", 0)
            ok = upd == 1 and (self.blocked is None or blocked > 0) and t > 0
            return ok, f"filter replaced {upd}x, {blocked} blocked, {t} delivered as {moved['moved_to']}"

        def change(seconds):
            # A third into the phase, with the exporters sending; the proxy applies it with its
            # next poll.
            time.sleep(seconds / 3)
            self.cp.set(version=2)
            e2e.wait_for(lambda: self.cp.snapshot()["version_served"].get(2, 0) > 0, 30,
                         "the proxy to fetch the changed configuration", step=0.05)

        self.phase("config change", secs["config change"], fault=change_seen, during=change)
        self.restart_phase("restart", secs["restart"])
        self.phase("cool-down", secs["cool-down"])

        # The delivery phases, on a process with retries and a spool.
        times = {k: v[1] if args.quick else v[0] for k, v in DELIVERY_TIMES.items()}
        self.use_delivery_config(times)
        self.outage_phase("outage, spool on", args.outage, times["up"], DRAIN_LIMIT_S + 2 * args.outage)
        self.restart_outage_phase("restart in outage", times["restart"] / 2, times["restart"] / 2,
                                  DRAIN_LIMIT_S + 2 * times["restart"])
        self.kill_phase("kill -9 while spooling", times["kill"], DRAIN_LIMIT_S + 2 * KILL_TRIES * times["kill"])


# ---------------------------------------------------------------------------------------------
# Output

COLUMNS = [("phase", 22, "s"), ("seconds", 5, ".0f"), ("sent", 10, "d"), ("delivered", 10, "d"), ("kernel", 8, "d"),
           ("rxdrop", 8, "d"), ("notfwd", 7, "d"), ("blocked", 7, "d"), ("refused", 7, "d"), ("qfull", 9, "d"),
           ("postfail", 9, "d"), ("abandon", 7, "d"), ("other", 5, "d"), ("spool", 6, "d"), ("held", 7, "d"),
           ("lost", 7, "d"), ("unexplained", 11, "d"), ("rss_mb", 6, ".0f"), ("fault", 5, "s")]
# The phases on the second configuration (retries and a spool); each restarts the process, so the
# RSS drift is taken over the phases before them.
DELIVERY_PHASES = ("outage, spool on", "restart in outage", "kill -9 while spooling")


def print_table(soak, drift):
    rows = soak.rows
    print()
    print(f"Soak: {soak.args.exporters} exporters over {soak.args.tenants} tenants, {soak.args.size}-byte datagrams, "
          f"{soak.max_rate_note if hasattr(soak, 'max_rate_note') else '?'}, "
          f"{soak.args.duration:g} s of phases, then the delivery phases ({soak.args.outage:g} s outage)")
    print("sent = delivered + kernel + rxdrop + notfwd + blocked + refused + qfull + postfail + abandon + other "
          "+ spool + held + lost + unexplained")
    print("  (held: change of the datagrams in flight or in the spool over the phase; lost: in the memory of a "
          "killed process)")
    hdr = " ".join(f"{n:>{w}}" if n != "phase" else f"{n:<{w}}" for n, w, _ in COLUMNS)
    print(hdr)
    print("-" * len(hdr))
    total = {n: 0 for n, _, f in COLUMNS if f == "d" or n == "seconds"}
    for r in rows:
        cells = []
        for n, w, f in COLUMNS:
            v = r.get(n)
            if n == "phase":
                cells.append(f"{v:<{w}}")
            elif n == "fault":
                cells.append(f"{'yes' if v else 'NO':>{w}}")
            elif v is None:
                cells.append(f"{'-':>{w}}")
            else:
                cells.append(f"{format(v, f):>{w}}")
            if n in total and v is not None:
                total[n] += v
        print(" ".join(cells))
    print("-" * len(hdr))
    cells = []
    for n, w, f in COLUMNS:
        if n == "phase":
            cells.append(f"{'total':<{w}}")
        elif n in total:
            cells.append(f"{format(total[n], f):>{w}}")
        else:
            cells.append(f"{'':>{w}}")
    print(" ".join(cells))
    for r in rows:
        if r["note"]:
            print(f"  {r['phase']}: {r['note']}; collector rejected {r['rejected']}, late {r['late']}, "
                  f"duplicate {r['duplicate']}, bad posts {r['bad_posts']}")
    if soak.missing:
        print("  counters the proxy does not have (their datagrams stay unexplained): "
              + ", ".join(sorted(soak.missing)))
    walls = [r.get("wall", 0) for r in rows]
    delivery = sum(r.get("wall", 0) for r in rows if r["phase"] in DELIVERY_PHASES)
    print(f"  wall time of the phases with their drains: {sum(walls) - delivery:.0f} s, "
          f"then {delivery:.0f} s for the delivery phases")
    if drift is not None:
        print(f"  RSS after warm-up (up to the delivery phases): mean {drift[1]:.1f} MB, last third {drift[2]:.1f} MB")
    unexplained = sum(r["unexplained"] for r in rows)
    d = f"{drift[0] * 100:+.1f}%" if drift is not None else "n/a"
    print(f"unexplained={unexplained} rss_drift={d}")
    sys.stdout.flush()
    return unexplained


# ---------------------------------------------------------------------------------------------

def parse_args():
    ap = argparse.ArgumentParser(description="Fault-injection soak of vexa-proxy.")
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: <repo>/build)")
    ap.add_argument("--duration", type=float, default=600, help="seconds of sending over all phases (default 600)")
    ap.add_argument("--fraction", type=float, default=0.5,
                    help="fraction of the measured maximum rate to send at (default 0.5)")
    ap.add_argument("--rate", type=float, default=0, help="datagrams per second; skips the measurement")
    ap.add_argument("--measure", type=float, default=2.0, help="seconds of the maximum-rate measurement (default 2)")
    ap.add_argument("--exporters", type=int, default=100, help="source addresses 127.0.0.2... (default 100)")
    ap.add_argument("--tenants", type=int, default=4, help="tenants the exporters are spread over (default 4)")
    ap.add_argument("--size", type=int, default=512, help="datagram payload bytes (default 512)")
    ap.add_argument("--outage", type=float, default=None,
                    help=f"seconds the collector is down in \"outage, spool on\" (default {OUTAGE_S:g}, "
                         f"{OUTAGE_QUICK_S:g} with --quick)")
    ap.add_argument("--quick", action="store_true",
                    help="the CI smoke: 60 s, 1 s measurement, short delivery phases")
    ap.add_argument("--json-out", help="also write every phase's figures to this file as JSON")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (logs, configurations)")
    a = ap.parse_args()
    if a.quick:
        a.duration, a.measure = 60.0, 1.0
    if a.outage is None:
        a.outage = OUTAGE_QUICK_S if a.quick else OUTAGE_S
    if not a.outage > 0:
        ap.error("--outage must be positive")
    if not 1 <= a.exporters <= 200:
        ap.error("--exporters must be 1..200 (sources 127.0.0.2 .. 127.0.0.201)")
    if a.tenants < 2 or a.tenants > a.exporters:
        ap.error("--tenants must be 2..exporters (the configuration change moves an exporter between two)")
    if not 0 < a.fraction <= 1 or a.rate < 0 or not a.duration >= 30 or not a.measure > 0:
        ap.error("bad --fraction, --rate, --duration (at least 30 s) or --measure")
    return a


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, e2e.on_signal)
    signal.signal(signal.SIGINT, e2e.on_signal)
    atexit.register(e2e.cleanup)
    b = os.path.abspath(args.build)
    paths = {
        "tools": os.path.join(b, "tools"),
        "vexa-proxy": os.path.join(b, "vexa-proxy", "vexa-proxy"),
        "collector-sink": os.path.join(b, "tools", "collector-sink"),
        "vexa-ctl": os.path.join(b, "tools", "vexa-ctl"),
    }
    need = [os.path.join(paths["tools"], "udpblast"), paths["vexa-proxy"], paths["collector-sink"], paths["vexa-ctl"]]
    missing = [p for p in need if not os.access(p, os.X_OK)]
    if missing:
        log("soak: missing programs (build them first): " + ", ".join(missing))
        return 2
    workdir = tempfile.mkdtemp(prefix="vexa-soak-")
    log(f"soak: work directory {workdir}")
    soak = Soak(args, paths, workdir)
    failed = False
    try:
        soak.run()
    except (RuntimeError, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        log(f"soak: FAILED: {type(e).__name__}: {e} (logs in {workdir})")
        failed = True
        args.keep = True
    finally:
        soak.rss.close()
        soak.cp.down()
        if soak.collector is not None:
            soak.collector.stop()
        e2e.cleanup()
    drift = rss_drift(soak.rss.samples, {r["phase"] for r in soak.rows
                                         if r["phase"] not in ("measure", "warm-up") + DELIVERY_PHASES})
    unexplained = print_table(soak, drift) if soak.rows else None
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump({"args": vars(args), "rows": soak.rows, "missing": sorted(soak.missing),
                       "rss_samples": soak.rss.samples}, f, indent=1)
    bad = failed or unexplained != 0 or any(not r["fault"] for r in soak.rows) or \
        (drift is not None and drift[0] > MAX_DRIFT)
    if bad and not failed:
        args.keep = True
        log(f"soak: the soak did not pass; logs in {workdir}")
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
