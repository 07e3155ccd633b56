#!/usr/bin/python3
"""End-to-end load benchmark of vexa-proxy.

One invocation runs, for each payload size and receive-buffer size, the paths interleaved
(K A B K A B ...):

  K  bare kernel path:  udpblast -> bare-sink (recvmmsg, copies each datagram into a reused 1 MiB buffer)
  A  minimal relay:     udpblast -> relay -> collector-sink (one thread: recvmmsg 64, frame, post
                        over one keep-alive connection with plain sends, read the answer)
  B  proxy path:        udpblast -> vexa-proxy -> collector-sink (records counted by decoding batches)

with the same number of exporters (source addresses 127.0.0.2 ...) and the same socket receive
buffer on every path. Unless --no-pin, the receiving side (bare-sink, relay or vexa-proxy, and
collector-sink) runs on one core (--rx-cpu) and udpblast on another (--tx-cpu), so that every path
gets the same CPU. Per run it measures the offered rate, the received (K) or delivered (A, B) rate,
the loss, the CPU time of every process per million datagrams, and accounts for every datagram
sent: delivered + kernel receive-buffer drops + the proxy's own counted drops + lost batches +
datagrams still held by the proxy (in flight or spooled) + unexplained.

With --collector-delays, collector-sink answers each post that many milliseconds after it arrived;
path B runs once per delay, interleaved (K A B@0 B@50 K A B@0 B@50 ...), with the delay switched
through collector-sink's control listener, and the summary compares the delivered rates side by
side. Paths K and A always run with delay 0. --delivery sets the proxy's "delivery" section (posts
in flight, retries, spool).

Standard library only; run it with Debian's /usr/bin/python3. Run as root to let it raise
net.core.rmem_max for the 32 MiB buffer (the old value is restored at the end).
"""

import argparse
import atexit
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLK_TCK = os.sysconf("SC_CLK_TCK")
RMEM_MAX = "/proc/sys/net/core/rmem_max"

# Processes this harness started, killed by pid on any exit.
_children = []
_restore_rmem = None


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cleanup():
    global _restore_rmem
    for p in _children:
        if p.poll() is None:
            try:
                p.kill()
                p.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
    _children.clear()
    if _restore_rmem is not None:
        try:
            with open(RMEM_MAX, "w") as f:
                f.write(str(_restore_rmem))
            log(f"e2e: net.core.rmem_max restored to {_restore_rmem}")
        except OSError as e:
            log(f"e2e: cannot restore net.core.rmem_max to {_restore_rmem}: {e}")
        _restore_rmem = None


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


# The cores the receiving side and the sender are bound to (None: not bound).
_rx_cpus = None
_tx_cpus = None


def pinned(cpus):
    """A preexec_fn that binds the child (and every thread it starts) to `cpus`, or None."""
    if cpus is None:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def spawn(argv, stdout, stderr, env=None, cwd=None, cpus=None):
    p = subprocess.Popen(argv, stdout=stdout, stderr=stderr, env=env, cwd=cwd, preexec_fn=pinned(cpus))
    _children.append(p)
    return p


def reap(p, timeout):
    """Waits for p to end; kills it if it does not within timeout. Returns its exit status."""
    try:
        rc = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
    if p in _children:
        _children.remove(p)
    return rc


def wait_for(cond, timeout, what, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


# ---------------------------------------------------------------------------------------------
# /proc readers

def cpu_seconds(pid):
    """utime + stime of a live process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def snmp_udp():
    """The Udp: line of /proc/net/snmp as a dict (InDatagrams, RcvbufErrors, ...)."""
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    return {k: int(v) for k, v in zip(lines[0][1:], lines[1][1:])}


def udp_socket_state(port):
    """rx_queue bytes and drops of the UDP sockets bound to local port `port` (IPv4 or IPv6 table),
    summed over the sockets of an SO_REUSEPORT group (the proxy's readers), or None when no socket
    has that port."""
    for table in ("/proc/net/udp6", "/proc/net/udp"):
        state = None
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    c = line.split()
                    local = c[1]
                    if int(local.rsplit(":", 1)[1], 16) != port:
                        continue
                    rxq = int(c[4].split(":")[1], 16)
                    drops = int(c[12])
                    if state is None:
                        state = {"rx_queue": 0, "drops": 0, "inode": int(c[9])}
                    state["rx_queue"] += rxq
                    state["drops"] += drops
        except OSError:
            pass
        if state is not None:
            return state
    return None


def socket_rcvbuf(port):
    """The receive buffer (skmem rb) that `ss` shows for the UDP socket on `port`, or None."""
    try:
        out = subprocess.run(["ss", "-uanmH", f"sport = :{port}"], capture_output=True, text=True,
                             timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    i = out.find(",rb")
    if i < 0:
        return None
    j = i + 3
    while j < len(out) and out[j].isdigit():
        j += 1
    return int(out[i + 3:j]) if j > i + 3 else None


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_port_file(path):
    try:
        with open(path) as f:
            t = f.read().strip()
        return int(t) if t else None
    except (OSError, ValueError):
        return None


def raise_rmem_max(want):
    global _restore_rmem
    with open(RMEM_MAX) as f:
        old = int(f.read())
    if old >= want:
        return old
    if os.geteuid() != 0:
        log(f"e2e: net.core.rmem_max is {old} and this is not root: buffers above it are capped")
        return old
    with open(RMEM_MAX, "w") as f:
        f.write(str(want))
    _restore_rmem = old
    log(f"e2e: net.core.rmem_max raised from {old} to {want} for the run")
    return want


# ---------------------------------------------------------------------------------------------
# The sender

def run_udpblast(tools, dst_port, args, size, workdir, duration=None):
    """Runs udpblast to the end; returns its JSON summary plus its CPU seconds."""
    argv = [os.path.join(tools, "udpblast"), "--dst", f"127.0.0.1:{dst_port}", "--src-base", "127.0.0.2",
            "--sources", str(args.exporters), "--size", str(size), "--rate", str(args.rate),
            "--duration", str(args.duration if duration is None else duration), "--json"]
    with open(os.path.join(workdir, "udpblast.err"), "ab") as err:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, preexec_fn=pinned(_tx_cpus))
        _children.append(p)
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        _children.remove(p)
    if p.returncode != 0:
        raise RuntimeError(f"udpblast ended with status {p.returncode}")
    res = json.loads(out)
    res["cpu"] = ru.ru_utime + ru.ru_stime
    return res


def wait_drained(port, timeout=10.0):
    """Waits until the receive queue of the socket on `port` is empty."""
    wait_for(lambda: (udp_socket_state(port) or {"rx_queue": 0})["rx_queue"] == 0, timeout,
             f"the socket on port {port} to drain", step=0.01)


# ---------------------------------------------------------------------------------------------
# The receivers of paths K and A (bare-sink, relay): a free port written to a port file, stopped
# with SIGTERM, one JSON line on standard output at the end.

def start_receiver(paths, name, workdir, rcvbuf, limit_s, extra=()):
    """Starts `name` on the receiving side's core; returns (process, port, path of its output)."""
    port_file = os.path.join(workdir, f"{name}.port")
    if os.path.exists(port_file):
        os.unlink(port_file)
    out_path = os.path.join(workdir, f"{name}.out")
    limit_ms = int(limit_s * 1000)  # a safety net; the harness stops it
    with open(out_path, "wb") as out, open(os.path.join(workdir, f"{name}.err"), "ab") as err:
        proc = spawn([paths[name], "--port", "0", "--port-file", port_file, "--rcvbuf", str(rcvbuf),
                      "--max-ms", str(limit_ms)] + list(extra), out, err, cpus=_rx_cpus)
    port = wait_for(lambda: read_port_file(port_file), 10, f"{name}'s port")
    return proc, port, out_path


def stop_receiver(proc, name, out_path):
    """Stops the receiver and returns its closing JSON line."""
    proc.send_signal(signal.SIGTERM)
    if reap(proc, 10) != 0:
        raise RuntimeError(f"{name} failed; see {name}.err")
    with open(out_path) as f:
        return json.loads(f.read().strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
def run_result(path, size, rcvbuf, rcvbuf_reported, blast, got, kernel_drops, snmp0, snmp1, **more):
    """The figures every path reports for one run, plus `more`."""
    r = {
        "path": path,
        "size": size,
        "rcvbuf_requested": rcvbuf,
        "rcvbuf_reported": rcvbuf_reported,
        "sent": blast["sent"],
        "send_errors": blast["errors"],
        "seconds": blast["seconds"],
        "got": got,
        "kernel_drops": kernel_drops,
        "snmp_rcvbuf_errors": snmp1["RcvbufErrors"] - snmp0["RcvbufErrors"],
    }
    r.update(more)
    return r


# ---------------------------------------------------------------------------------------------
# Path K: udpblast -> bare-sink

def run_bare(paths, args, size, rcvbuf, workdir):
    sink, port, out_path = start_receiver(paths, "bare-sink", workdir, rcvbuf, args.duration + 60)
    snmp0 = snmp_udp()
    sock0 = udp_socket_state(port)
    cpu0 = cpu_seconds(sink.pid)
    blast = run_udpblast(paths["tools"], port, args, size, workdir)
    wait_drained(port)
    sock1 = udp_socket_state(port)
    cpu1 = cpu_seconds(sink.pid)
    snmp1 = snmp_udp()
    res = stop_receiver(sink, "bare-sink", out_path)
    received = res["datagrams"]
    kernel_drops = sock1["drops"] - sock0["drops"]
    return run_result(
        "K", size, rcvbuf, res["rcvbuf_reported"], blast, received, kernel_drops, snmp0, snmp1,
        rxq_ovfl=res["rxq_ovfl"],
        proxy_drops=0,
        batch_loss=0,
        cpu={"udpblast": blast["cpu"], "bare-sink": cpu1 - cpu0},
        handled={"udpblast": blast["sent"], "bare-sink": received},
        unexplained=blast["sent"] - received - kernel_drops)


# ---------------------------------------------------------------------------------------------
# Path A: udpblast -> relay -> collector-sink

def wait_settled(collector, stopped, extra=lambda: None):
    """Waits until the collector's record count (and `extra`) stopped moving: more than 1.5 s after
    the sender stopped, and two equal readings 300 ms apart. Returns the last readings."""
    last = None
    deadline = stopped + 30
    while True:
        now = time.monotonic()
        cur = collector.stats()
        ex = extra()
        key = (settle_key(cur), ex)
        if now - stopped > 1.5 and key == last:
            return cur, ex
        if now > deadline:
            log("e2e: the collector's count was still moving 30 s after the sender stopped")
            return cur, ex
        last = key
        time.sleep(0.3)


def warm_up(paths, args, size, port, workdir, collector, extra=lambda: None):
    """With --warmup: sends traffic for that long before the measured run and waits until everything
    it caused was delivered, so that the run measures a receiver whose memory is in use already."""
    if args.warmup <= 0:
        return
    run_udpblast(paths["tools"], port, args, size, workdir, duration=args.warmup)
    stopped = time.monotonic()
    wait_drained(port)
    wait_settled(collector, stopped, extra)


def run_relay(paths, args, size, rcvbuf, workdir, collector):
    collector.set_delay(0)  # the relay's figures are those of an answer without delay
    relay, port, out_path = start_receiver(paths, "relay", workdir, rcvbuf, args.duration + args.warmup + 90,
                                           ["--collector", f"127.0.0.1:{collector.port}"])
    warm_up(paths, args, size, port, workdir, collector)
    col0 = collector.stats()
    snmp0 = snmp_udp()
    sock0 = udp_socket_state(port)
    cpu0 = {"relay": cpu_seconds(relay.pid), "collector-sink": cpu_seconds(collector.proc.pid)}
    blast = run_udpblast(paths["tools"], port, args, size, workdir)
    stopped = time.monotonic()
    wait_drained(port)
    sock1 = udp_socket_state(port)
    snmp1 = snmp_udp()
    col1, _ = wait_settled(collector, stopped)
    cpu1 = {"relay": cpu_seconds(relay.pid), "collector-sink": cpu_seconds(collector.proc.pid)}
    res = stop_receiver(relay, "relay", out_path)
    delivered = records_of(col1) - records_of(col0)
    kernel_drops = sock1["drops"] - sock0["drops"]
    return run_result(
        "A", size, rcvbuf, res["rcvbuf_reported"], blast, delivered, kernel_drops, snmp0, snmp1,
        delay_ms=0,
        relay_received=res["datagrams"],  # warm-up included
        posts=int(col1.get("posts", 0)) - int(col0.get("posts", 0)),
        bad_posts=int(col1.get("bad_posts", 0)) - int(col0.get("bad_posts", 0)),
        proxy_drops=0,
        batch_loss=0,
        cpu={"udpblast": blast["cpu"], "relay": cpu1["relay"] - cpu0["relay"],
             "collector-sink": cpu1["collector-sink"] - cpu0["collector-sink"]},
        # The relay drops nothing itself: it read what the kernel did not drop.
        handled={"udpblast": blast["sent"], "relay": blast["sent"] - kernel_drops, "collector-sink": delivered},
        unexplained=blast["sent"] - delivered - kernel_drops)


# ---------------------------------------------------------------------------------------------
# Path B: udpblast -> vexa-proxy -> collector-sink

TENANT_TOKEN = "bench-token-{}"


def exporter_table(n, tenants):
    rows = []
    for i in range(n):
        rows.append({"ip": f"127.0.0.{2 + i}", "name": f"exporter-{2 + i:03d}", "tenant": f"tenant-{i % tenants}"})
    return rows


def write_proxy_config(path, workdir, rx_port, rpc_port, collector_port, exporters, tenants, compress,
                       delivery=None):
    cfg = {
        "device_id": "e2e-bench",
        "rpc_port": rpc_port,
        "logger": os.path.join(workdir, "vexa-proxy.log"),
        "udp_proxy": {
            "rx_udp_port": rx_port,
            "tx_http_addr": "127.0.0.1",
            "tx_http_port": collector_port,
            "is_use_https": False,
            "is_compress": compress,
        },
        "control_cfg": {"enabled": False, "agent_config_file_name": ""},
        "traffic_filter": {
            "enable_whitelist": True,
            "ip_list": [{"ip": e["ip"] + "/32", "name": e["name"], "tenant": e["tenant"]} for e in exporters],
        },
        "http_proxy": {"enabled": False},
        "tenants": {f"tenant-{t}": {"jwt": TENANT_TOKEN.format(t)} for t in range(tenants)},
    }
    if delivery is not None:
        cfg["delivery"] = delivery  # posts in flight, retries, spool: the proxy checks them at start
    with open(path, "w") as f:
        json.dump(cfg, f, indent=1)


def ctl(paths, rpc_port, *cmd, timeout=15):
    argv = [paths["vexa-ctl"], "--port", str(rpc_port), "--timeout", "10"] + list(cmd)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def proxy_stats(paths, rpc_port):
    r = ctl(paths, rpc_port, "--json", "vexa_proxy_get_stats")
    if r.returncode != 0:
        raise RuntimeError(f"vexa-ctl vexa_proxy_get_stats failed ({r.returncode}): {r.stderr.strip()}")
    return json.loads(r.stdout)


def flatten(tree, prefix="", out=None):
    """{"A": {"B": {"c": 1}}} -> {"A/B/c": 1}; non-numeric leaves are left out."""
    if out is None:
        out = {}
    for k, v in tree.items():
        path = f"{prefix}/{k}" if prefix else k
        if isinstance(v, dict):
            flatten(v, path, out)
        elif isinstance(v, (int, float)) and not isinstance(v, bool):
            out[path] = v
    return out


def proxy_counters(paths, rpc_port):
    """The proxy's counter tree (vexa_proxy_get_cntrs, zeros included), flattened to
    "group path/counter name" -> value."""
    r = ctl(paths, rpc_port, "--json", "vexa_proxy_get_cntrs", '{"zero": true}')
    if r.returncode != 0:
        raise RuntimeError(f"vexa-ctl vexa_proxy_get_cntrs failed ({r.returncode}): {r.stderr.strip()}")
    return flatten(json.loads(r.stdout))


def counter(flat, group, name):
    """The counter `name` of the group `group` (the last two parts of its path), or None when this
    proxy has no such counter."""
    tail = f"{group}/{name}"
    found = [v for k, v in flat.items() if k == tail or k.endswith("/" + tail)]
    return int(sum(found)) if found else None


# Counters of the "Delivery" group: datagrams the proxy still holds (gauges) and those the spool
# lost; an older proxy has none of them (all read as 0).
HELD_COUNTERS = ("httpTxPktsInFlight", "spoolPkts")
SPOOL_LOST_COUNTERS = ("spoolDroppedPkts", "spoolExpiredPkts", "spoolWriteFailedPkts")


def held_pkts(flat):
    """Datagrams taken by the transmitter and not ended yet: in flight (posting, or waiting for a
    retry or a place in flight) or in the spool."""
    return sum(counter(flat, "Delivery", n) or 0 for n in HELD_COUNTERS)


def collector_stats(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/stats", timeout=5) as r:
        return json.loads(r.read())


class Collector:
    """A collector-sink that lives for the whole invocation; each run reads differences. With
    `control`, it also has a control listener (`control_port`) for its fault modes and its answer
    delay (`set_delay`)."""

    def __init__(self, paths, workdir, control=False):
        self.port_file = os.path.join(workdir, "collector-sink.port")
        ctl_file = os.path.join(workdir, "collector-sink.control-port")
        for f in (self.port_file, ctl_file):
            if os.path.exists(f):
                os.unlink(f)
        argv = [paths["collector-sink"], "--host", "127.0.0.1", "--port", "0", "--port-file", self.port_file]
        if control:
            argv += ["--control-port", "0", "--control-port-file", ctl_file]
        with open(os.path.join(workdir, "collector-sink.out"), "ab") as out, \
                open(os.path.join(workdir, "collector-sink.err"), "ab") as err:
            self.proc = spawn(argv, out, err, cpus=_rx_cpus)
        self.port = wait_for(lambda: self._port(self.port_file), 10, "collector-sink's port")
        self.control_port = wait_for(lambda: self._port(ctl_file), 10, "collector-sink's control port") \
            if control else None
        self.delay_ms = 0

    def _port(self, path):
        if self.proc.poll() is not None:
            raise RuntimeError("collector-sink ended at start; see collector-sink.err")
        return read_port_file(path)

    def stats(self):
        return collector_stats(self.port)

    def control(self, **mode):
        """POST /control with `mode` (status, delay_ms, down); returns the mode in force."""
        if self.control_port is None:
            raise RuntimeError("collector-sink was started without a control listener")
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}/control", method="POST",
                                     data=json.dumps(mode).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())

    def set_delay(self, ms):
        """Makes collector-sink answer each post `ms` milliseconds after it arrived (posts already
        held follow the new delay)."""
        if ms == self.delay_ms:
            return
        got = self.control(delay_ms=ms)
        if int(got.get("delay_ms", -1)) != ms:
            raise RuntimeError(f"collector-sink did not take delay_ms {ms}: {got}")
        self.delay_ms = ms

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        reap(self.proc, 10)


def records_of(st):
    """Records of every good post, whatever its answer (counted when the post arrived)."""
    return int(st.get("records", 0))


def delivered_of(st):
    """Records of the posts answered with 2xx while the sender was still there to read the answer,
    each batch once (a batch sent again after a retry is a duplicate, not delivered twice); the
    records of every good post from a collector-sink too old to tell them apart."""
    return int(st.get("delivered_records", st.get("records", 0)))


def settle_key(st):
    """What moves while the collector takes in or holds posts."""
    return records_of(st), delivered_of(st), int(st.get("in_progress", 0))


def exporters_seen(before, after):
    """Exporters whose delivered record count (all records, from a collector-sink that does not
    tell) rose between two /stats answers."""
    key = "delivered"
    seen = 0
    for tenant, exps in after.get("tenants", {}).items():
        for name, c in exps.items():
            k = key if key in c else "records"
            old = before.get("tenants", {}).get(tenant, {}).get(name, {}).get(k, 0)
            if c.get(k, 0) > old:
                seen += 1
    return seen


def run_proxy(paths, args, size, rcvbuf, workdir, collector, run_no, delay_ms=0):
    exporters = exporter_table(args.exporters, args.tenants)
    rx_port = free_port(socket.SOCK_DGRAM)
    rpc_port = free_port(socket.SOCK_STREAM)
    cfg_path = os.path.join(workdir, f"vexa-proxy-{run_no}.json")
    write_proxy_config(cfg_path, workdir, rx_port, rpc_port, collector.port, exporters, args.tenants,
                       args.compress, args.delivery_cfg)
    # The warm-up and the run see the delay of this run.
    collector.set_delay(delay_ms)
    env = dict(os.environ)
    env["VELTRO_NIB_COL_UDP_SOCKET_RCVBUF"] = str(rcvbuf)
    if args.readers > 0:
        env["VELTRO_NIB_COL_UDP_READERS"] = str(args.readers)
    with open(os.path.join(workdir, "vexa-proxy.out"), "ab") as out:
        proxy = spawn([paths["vexa-proxy"], "-config-file", cfg_path], out, subprocess.STDOUT, env=env,
                      cwd=workdir, cpus=_rx_cpus)

    def ready():
        if proxy.poll() is not None:
            raise RuntimeError(f"vexa-proxy ended at start with status {proxy.returncode}; see vexa-proxy.out")
        if udp_socket_state(rx_port) is None:
            return False
        return ctl(paths, rpc_port, "ping").returncode == 0

    # Read together: the statistics document and the counter tree (retries, datagrams held).
    seen = {}

    def posts():
        seen["st"] = proxy_stats(paths, rpc_port)
        seen["cn"] = proxy_counters(paths, rpc_port)
        p = seen["st"]["udp_proxy"]["proxy"]
        return (p["http_tx_posts"], p["http_tx_posts_failed"], held_pkts(seen["cn"]))

    try:
        wait_for(ready, 20, "vexa-proxy to answer ping", step=0.1)

        warm_up(paths, args, size, rx_port, workdir, collector, posts)
        rcvbuf_seen = socket_rcvbuf(rx_port)
        col0 = collector.stats()
        st0 = proxy_stats(paths, rpc_port)
        cn0 = proxy_counters(paths, rpc_port)
        snmp0 = snmp_udp()
        sock0 = udp_socket_state(rx_port)
        cpu0 = {"vexa-proxy": cpu_seconds(proxy.pid), "collector-sink": cpu_seconds(collector.proc.pid)}

        blast = run_udpblast(paths["tools"], rx_port, args, size, workdir)
        stopped = time.monotonic()
        wait_drained(rx_port)
        sock1 = udp_socket_state(rx_port)
        snmp1 = snmp_udp()

        # Datagrams left in half-filled batches go out when the batch timer (1 s) fires; then the
        # collector's count, the proxy's post counters and what it holds stay still. What is still
        # held then (a post waiting for a retry, batches in the spool) is reported as held.
        col1, _ = wait_settled(collector, stopped, posts)
        st1, cn1 = seen["st"], seen["cn"]
        cpu1 = {"vexa-proxy": cpu_seconds(proxy.pid), "collector-sink": cpu_seconds(collector.proc.pid)}

        r = ctl(paths, rpc_port, "shutdown")
        if r.returncode != 0:
            log(f"e2e: vexa-ctl shutdown failed ({r.returncode}): {r.stderr.strip()}")
        rc = reap(proxy, 15)
        if rc != 0:
            log(f"e2e: vexa-proxy ended with status {rc}")
    finally:
        if proxy.poll() is None:
            reap(proxy, 0.1)

    def diff(section, key):
        return int(st1["udp_proxy"][section][key]) - int(st0["udp_proxy"][section][key])

    def cdiff(group, name):
        """The counter's rise over the run; None when this proxy does not have it."""
        v1 = counter(cn1, group, name)
        return None if v1 is None else v1 - (counter(cn0, group, name) or 0)

    def col_diff(key):
        return int(col1.get(key, 0)) - int(col0.get(key, 0))

    delivered = delivered_of(col1) - delivered_of(col0)
    kernel_drops = sock1["drops"] - sock0["drops"]
    rx_pkts = diff("interface", "rx_pkts")
    err_rx_drop = diff("interface", "err_rx_drop")
    blocked = diff("proxy", "udp_rx_pkts_blocked")
    chan_full = diff("proxy", "udp_rx_chan_full")
    posts_failed = diff("proxy", "http_tx_posts_failed")  # attempts, retried ones included
    retries = cdiff("Delivery", "httpTxRetries") or 0
    # Held: datagrams in flight or in the spool when the window closed, less those held when it
    # opened (a batch the warm-up left in the spool and posted during the run is delivered here).
    held = held_pkts(cn1) - held_pkts(cn0)
    spool_lost = sum(cdiff("Delivery", n) or 0 for n in SPOOL_LOST_COUNTERS)
    # What the per-exporter receivers took in: datagrams framed into batches.
    framed = 0
    for tenant in st1["udp_proxy"].get("tenants", {}).values():
        for dev in tenant.get("devices", {}).values():
            framed += int(dev["counters"]["udp_pkts_received"])
    for tenant in st0["udp_proxy"].get("tenants", {}).values():
        for dev in tenant.get("devices", {}).values():
            framed -= int(dev["counters"]["udp_pkts_received"])
    # Datagrams lost after framing: the proxy counts them per batch where the batch ends (refused
    # by the full queue, failed for good after its last attempt, abandoned, lost by the spool), so
    # a failed attempt that is retried is no loss.
    chan_full_pkts = cdiff("Proxy", "udpRxChanFullPkts")
    pkts_failed = cdiff("Proxy", "httpTxPktsFailed")
    if chan_full_pkts is not None and pkts_failed is not None:
        batch_loss = chan_full_pkts + pkts_failed + (cdiff("Proxy", "httpTxPktsAbandoned") or 0) + spool_lost
        loss_counted = True
    else:
        # A proxy without those counters counts batches only: the datagrams framed and neither
        # delivered nor held are attributed to dropped batches when a batch was reported dropped.
        # Failed attempts that were retried are not dropped batches.
        failed_batches = posts_failed - retries
        after_framing = framed - delivered - held
        batch_loss = after_framing if (chan_full > 0 or failed_batches > 0 or spool_lost > 0) else 0
        loss_counted = False
    proxy_drops = err_rx_drop + blocked
    return run_result(
        "B", size, rcvbuf, rcvbuf_seen, blast, delivered, kernel_drops, snmp0, snmp1,
        delay_ms=delay_ms,
        rx_pkts=rx_pkts,
        err_rx_drop=err_rx_drop,
        blocked=blocked,
        framed=framed,
        chan_full_batches=chan_full,
        posts_failed_batches=posts_failed,
        retries=retries,
        held=held,
        held_end=held_pkts(cn1),
        spool_lost=spool_lost,
        loss_counted=loss_counted,
        bad_posts=col_diff("bad_posts"),
        posts=col_diff("posts"),
        late_records=col_diff("late_records"),
        duplicate_records=col_diff("duplicate_records"),
        exporters_seen=exporters_seen(col0, col1),
        proxy_drops=proxy_drops,
        batch_loss=batch_loss,
        cpu={"udpblast": blast["cpu"], "vexa-proxy": cpu1["vexa-proxy"] - cpu0["vexa-proxy"],
             "collector-sink": cpu1["collector-sink"] - cpu0["collector-sink"]},
        handled={"udpblast": blast["sent"], "vexa-proxy": rx_pkts, "collector-sink": delivered},
        unexplained=blast["sent"] - delivered - kernel_drops - proxy_drops - batch_loss - held)


# ---------------------------------------------------------------------------------------------
# Output

def per_m(cpu, n):
    return cpu / n * 1e6 if n else float("nan")


def fmt_buf(n):
    if n is None:
        return "?"
    if n % (1 << 20) == 0:
        return f"{n >> 20}M"
    if n % 1024 == 0:
        return f"{n >> 10}K"
    return str(n)


RECEIVER = {"K": "bare-sink", "A": "relay", "B": "vexa-proxy"}


def delay_of(r):
    """The collector's answer delay of a run, in ms ("-": path K has no collector)."""
    return "-" if r["path"] == "K" else r["delay_ms"]


def print_tables(results, args):
    print()
    print(f"End-to-end benchmark: {args.exporters} exporters, {args.duration:g} s per run, "
          f"rate {'unlimited' if args.rate == 0 else f'{args.rate:g}/s'}, "
          f"compression {'on' if args.compress else 'off'}, warm-up {args.warmup:g} s, "
          + ("unpinned" if _rx_cpus is None else
             f"receiving side on cpu {','.join(map(str, sorted(_rx_cpus)))}, "
             f"sender on cpu {','.join(map(str, sorted(_tx_cpus)))}"))
    print(f"collector delay (ms) on path B: {', '.join(map(str, args.delay_list))} (K and A: 0); "
          f"vexa-proxy delivery: "
          + ("defaults" if args.delivery_cfg is None else json.dumps(args.delivery_cfg, sort_keys=True)))
    print("K = udpblast -> bare-sink; A = udpblast -> relay -> collector-sink; "
          "B = udpblast -> vexa-proxy -> collector-sink (records decoded; delivered = answered 2xx, "
          "each batch once).")
    print("rcvbuf: requested/reported (bare-sink, relay: getsockopt; vexa-proxy: ss skmem rb). "
          "CPU: seconds per million datagrams each process handled (sent / received / read / delivered).")
    print()
    hdr = (f"{'size':>5} {'rcvbuf':>9} {'path':>4} {'delay':>5} {'sent':>9} {'offered/s':>10} {'got/s':>10} "
           f"{'loss%':>6} {'blast':>6} {'recv':>6} {'coll':>6}")
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        secs = r["seconds"] or 1
        recv = RECEIVER[r["path"]]
        coll = per_m(r["cpu"]["collector-sink"], r["handled"]["collector-sink"]) if r["path"] != "K" else None
        loss = 100.0 * (r["sent"] - r["got"]) / r["sent"] if r["sent"] else 0.0
        print(f"{r['size']:>5} {fmt_buf(r['rcvbuf_requested']) + '/' + fmt_buf(r['rcvbuf_reported']):>9} "
              f"{r['path']:>4} {delay_of(r):>5} {r['sent']:>9} {r['sent'] / secs:>10.0f} {r['got'] / secs:>10.0f} "
              f"{loss:>6.2f} "
              f"{per_m(r['cpu']['udpblast'], r['handled']['udpblast']):>6.2f} "
              f"{per_m(r['cpu'][recv], r['handled'][recv]):>6.2f} "
              f"{'-' if coll is None else f'{coll:.2f}':>6}")

    print()
    print("Accounting: sent = delivered + kernel drops + proxy drops + lost batches + held + unexplained")
    print("  kernel = the receiving socket's drop count (/proc/net/udp*), RcvbufErrors = /proc/net/snmp delta")
    print("  (machine-wide), proxy = err_rx_drop + udp_rx_pkts_blocked; chanfull (batches refused by the full")
    print("  queue), postfail (failed post attempts) and retry (attempts after the first) count batches and")
    print("  attempts; lost batches = the datagrams of the batches that ended lost (udpRxChanFullPkts +")
    print("  httpTxPktsFailed + httpTxPktsAbandoned + the spool's dropped, expired and failed writes; marked *")
    print("  when the proxy lacks those counters: framed - delivered - held, when a batch was dropped); held =")
    print("  httpTxPktsInFlight + spoolPkts when the window closed, less when it opened.")
    hdr = (f"{'size':>5} {'rcvbuf':>7} {'path':>4} {'delay':>5} {'sent':>9} {'got':>9} {'kernel':>8} {'Rcvbuf':>8} "
           f"{'rx_drop':>7} {'blocked':>7} {'chanfull':>8} {'postfail':>8} {'retry':>6} {'lostbat':>8} "
           f"{'held':>7} {'unexpl':>7} {'exp':>4}")
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        b = r["path"] == "B"
        lost = (str(r["batch_loss"]) + ("" if r["loss_counted"] else "*")) if b else "-"
        print(f"{r['size']:>5} {fmt_buf(r['rcvbuf_requested']):>7} {r['path']:>4} {delay_of(r):>5} "
              f"{r['sent']:>9} {r['got']:>9} "
              f"{r['kernel_drops']:>8} {r['snmp_rcvbuf_errors']:>8} "
              f"{r['err_rx_drop'] if b else '-':>7} {r['blocked'] if b else '-':>7} "
              f"{r['chan_full_batches'] if b else '-':>8} {r['posts_failed_batches'] if b else '-':>8} "
              f"{r['retries'] if b else '-':>6} {lost:>8} {r['held'] if b else '-':>7} {r['unexplained']:>7} "
              f"{r['exporters_seen'] if b else '-':>4}")

    print()
    first = args.delay_list[0]
    print("Summary (means over the repeats): delivered/s of the relay (A) and the proxy (B), received/s of")
    print("bare-sink (K); CPU seconds per million datagrams of the receiving process and of collector-sink"
          + (f"; B: the runs with collector delay {first} ms" if len(args.delay_list) > 1 else ""))
    hdr = (f"{'size':>5} {'rcvbuf':>7} {'K got/s':>10} {'A got/s':>10} {'B got/s':>10} {'B/A':>6} {'B/K':>6} "
           f"{'K cpu':>6} {'A cpu':>6} {'B cpu':>6} {'Bc/Ac':>6} {'A coll':>6} {'B coll':>6} {'A loss%':>7} "
           f"{'B loss%':>7} {'unexpl':>7}")
    print(hdr)
    print("-" * len(hdr))
    keys = []
    for r in results:
        k = (r["size"], r["rcvbuf_requested"])
        if k not in keys:
            keys.append(k)
    for k in keys:
        def mean(path, f, delay=first):
            v = [f(r) for r in results if (r["size"], r["rcvbuf_requested"]) == k and r["path"] == path
                 and (path != "B" or r["delay_ms"] == delay)]
            return statistics.mean(v) if v else float("nan")

        def rate(path):
            return mean(path, lambda r: r["got"] / (r["seconds"] or 1))

        def cpu(path, proc=None):
            proc = proc or RECEIVER[path]
            return mean(path, lambda r: per_m(r["cpu"][proc], r["handled"][proc]))

        def loss(path):
            return mean(path, lambda r: 100.0 * (r["sent"] - r["got"]) / r["sent"] if r["sent"] else 0)

        def ratio(x, y):
            return x / y if y else float("nan")

        def f(v, how):
            return "-" if v != v else format(v, how)  # NaN: the path was not run

        unexpl = sum(r["unexplained"] for r in results if (r["size"], r["rcvbuf_requested"]) == k)
        kk, a, b = rate("K"), rate("A"), rate("B")
        print(f"{k[0]:>5} {fmt_buf(k[1]):>7} {f(kk, '.0f'):>10} {f(a, '.0f'):>10} {f(b, '.0f'):>10} "
              f"{f(ratio(b, a), '.3f'):>6} {f(ratio(b, kk), '.3f'):>6} "
              f"{f(cpu('K'), '.2f'):>6} {f(cpu('A'), '.2f'):>6} {f(cpu('B'), '.2f'):>6} "
              f"{f(ratio(cpu('B'), cpu('A')), '.2f'):>6} "
              f"{f(cpu('A', 'collector-sink'), '.2f'):>6} {f(cpu('B', 'collector-sink'), '.2f'):>6} "
              f"{f(loss('A'), '.2f'):>7} {f(loss('B'), '.2f'):>7} {unexpl:>7}")

    if "B" in args.paths and (len(args.delay_list) > 1 or first != 0):
        print_delays(results, args, keys)
    sys.stdout.flush()


def print_delays(results, args, keys):
    """Per size and buffer, the proxy's delivered rate at every collector delay, side by side, and
    its ratio to the rate at the first delay."""
    delays = args.delay_list
    print()
    print(f"Collector delay (path B, means over the repeats): delivered/s with each delay, its ratio to "
          f"the rate with {delays[0]} ms, loss %, retries and datagrams held at the end per run")
    hdr = f"{'size':>5} {'rcvbuf':>7}"
    for d in delays:
        hdr += f" {f'{d}ms got/s':>12} {f'/{delays[0]}ms':>7} {'loss%':>6} {'retry':>6} {'held':>6}"
    print(hdr)
    print("-" * len(hdr))
    for k in keys:
        def mean(d, f):
            v = [f(r) for r in results
                 if (r["size"], r["rcvbuf_requested"]) == k and r["path"] == "B" and r["delay_ms"] == d]
            return statistics.mean(v) if v else float("nan")

        def f(v, how):
            return "-" if v != v else format(v, how)

        rates = {d: mean(d, lambda r: r["got"] / (r["seconds"] or 1)) for d in delays}
        line = f"{k[0]:>5} {fmt_buf(k[1]):>7}"
        for d in delays:
            base = rates[delays[0]]
            ratio = rates[d] / base if base == base and base else float("nan")
            line += (f" {f(rates[d], '.0f'):>12} {f(ratio, '.3f'):>7} "
                     f"{f(mean(d, lambda r: 100.0 * (r['sent'] - r['got']) / r['sent'] if r['sent'] else 0), '.2f'):>6} "
                     f"{f(mean(d, lambda r: r['retries']), '.0f'):>6} {f(mean(d, lambda r: r['held_end']), '.0f'):>6}")
        print(line)


# ---------------------------------------------------------------------------------------------

def parse_args():
    ap = argparse.ArgumentParser(description="End-to-end load benchmark: bare kernel path vs vexa-proxy.")
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: <repo>/build)")
    ap.add_argument("--duration", type=float, default=3.0, help="seconds each sender runs (default 3)")
    ap.add_argument("--sizes", default="100,512,1400", help="payload sizes, comma-separated (default 100,512,1400)")
    ap.add_argument("--rcvbufs", default="2097152,33554432",
                    help="socket receive buffers in bytes, comma-separated (default 2 MiB and 32 MiB)")
    ap.add_argument("--exporters", type=int, default=100, help="source addresses 127.0.0.2... (default 100)")
    ap.add_argument("--tenants", type=int, default=4, help="tenants the exporters are spread over (default 4)")
    ap.add_argument("--warmup", type=float, default=0,
                    help="seconds of traffic to the relay and the proxy before each measured run, not counted "
                         "(default 0: the run starts with a fresh receiver)")
    ap.add_argument("--rate", type=float, default=0, help="datagrams per second in all, 0 = as fast as possible")
    ap.add_argument("--repeats", type=int, default=2,
                    help="rounds of the paths per size and buffer (default 2: K A B K A B)")
    ap.add_argument("--paths", default="KAB",
                    help="which paths to run, in this order: any of K (bare-sink), A (relay), B (vexa-proxy); "
                         "default KAB")
    ap.add_argument("--rx-cpu", type=int, default=0,
                    help="core of the receiving side: bare-sink, relay or vexa-proxy, and collector-sink (default 0)")
    ap.add_argument("--tx-cpu", type=int, default=1, help="core of the sender, udpblast (default 1)")
    ap.add_argument("--no-pin", action="store_true", help="let every process run on any core")
    ap.add_argument("--compress", action="store_true", help="let vexa-proxy compress batches (LZ4)")
    ap.add_argument("--collector-delays", default="0", metavar="MS[,MS...]",
                    help="collector-sink answers each post this many milliseconds after it arrived; path B "
                         "runs once per delay in every round, interleaved (B@0 B@50 B@0 B@50 ...), and the "
                         "summary compares the delivered rates with the first delay's; paths K and A run "
                         "once per round with delay 0 (default 0)")
    ap.add_argument("--delivery", metavar="JSON",
                    help='a JSON object used as the "delivery" section of vexa-proxy\'s configuration, e.g. '
                         '\'{"max_in_flight": 8, "max_attempts": 3, "spool": {"dir": "spool"}}\' (a relative '
                         "spool dir is in the work directory; vexa-proxy checks the keys; default: none, its "
                         "defaults)")
    ap.add_argument("--readers", type=int, default=0,
                    help="vexa-proxy's reader threads (VELTRO_NIB_COL_UDP_READERS; 0 = its default, 1)")
    ap.add_argument("--quick", action="store_true", help="smoke mode: size 512, 2 MiB buffer, 1 s, one round of the paths")
    ap.add_argument("--json-out", help="also write every run's figures to this file as JSON")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (logs, configurations)")
    a = ap.parse_args()
    if a.quick:
        a.sizes, a.rcvbufs, a.duration, a.repeats = "512", "2097152", 1.0, 1
    a.size_list = [int(s) for s in a.sizes.split(",") if s]
    a.rcvbuf_list = [int(s) for s in a.rcvbufs.split(",") if s]
    try:
        a.delay_list = [int(s) for s in a.collector_delays.split(",") if s.strip()]
    except ValueError:
        ap.error(f"--collector-delays: not a list of milliseconds: {a.collector_delays!r}")
    if not a.delay_list or any(not 0 <= d <= 3600000 for d in a.delay_list) \
            or len(set(a.delay_list)) != len(a.delay_list):
        ap.error("--collector-delays: distinct delays of 0..3600000 ms, comma-separated")
    a.delivery_cfg = None
    if a.delivery is not None:
        try:
            a.delivery_cfg = json.loads(a.delivery)
        except ValueError as e:
            ap.error(f"--delivery is not JSON: {e}")
        if not isinstance(a.delivery_cfg, dict):
            ap.error("--delivery must be a JSON object")
    if not 1 <= a.exporters <= 200:
        ap.error("--exporters must be 1..200 (sources 127.0.0.2 .. 127.0.0.201)")
    if not a.no_pin:
        avail = os.sched_getaffinity(0)
        if a.rx_cpu == a.tx_cpu or a.rx_cpu not in avail or a.tx_cpu not in avail:
            ap.error(f"--rx-cpu and --tx-cpu must be two different cores of {sorted(avail)} (or --no-pin)")
    if a.tenants < 1 or a.repeats < 1 or not a.duration > 0 or not set(a.paths) <= {"K", "A", "B"} or not a.paths:
        ap.error("bad --tenants, --repeats, --duration or --paths")
    return a


def main():
    global _rx_cpus, _tx_cpus
    args = parse_args()
    if not args.no_pin:
        _rx_cpus, _tx_cpus = {args.rx_cpu}, {args.tx_cpu}
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    atexit.register(cleanup)

    b = os.path.abspath(args.build)
    paths = {
        "tools": os.path.join(b, "tools"),
        "bare-sink": os.path.join(b, "bench", "e2e", "bare-sink"),
        "relay": os.path.join(b, "bench", "e2e", "relay"),
        "vexa-proxy": os.path.join(b, "vexa-proxy", "vexa-proxy"),
        "collector-sink": os.path.join(b, "tools", "collector-sink"),
        "vexa-ctl": os.path.join(b, "tools", "vexa-ctl"),
    }
    need = [os.path.join(paths["tools"], "udpblast")]
    if "K" in args.paths:
        need.append(paths["bare-sink"])
    if "A" in args.paths:
        need += [paths["relay"], paths["collector-sink"]]
    if "B" in args.paths:
        need += [paths["vexa-proxy"], paths["collector-sink"], paths["vexa-ctl"]]
    missing = [p for p in need if not os.access(p, os.X_OK)]
    if missing:
        log("e2e: missing programs (build them first): " + ", ".join(missing))
        return 2

    workdir = tempfile.mkdtemp(prefix="vexa-e2e-")
    log(f"e2e: work directory {workdir}")
    try:
        return run_all(args, paths, workdir)
    finally:
        cleanup()  # the children first: they write into the work directory
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def run_all(args, paths, workdir):
    raise_rmem_max(max(args.rcvbuf_list))

    results = []
    # With a delay other than 0 the one collector switches delays through its control listener.
    collector = Collector(paths, workdir, control=any(args.delay_list)) \
        if set(args.paths) & {"A", "B"} else None
    failed = False
    try:
        run_no = 0
        for size in args.size_list:
            for rcvbuf in args.rcvbuf_list:
                for rep in range(args.repeats):
                    # Path B once per collector delay, side by side in the same round.
                    for path, delay in [(p, d) for p in args.paths for d in (args.delay_list if p == "B" else [0])]:
                        run_no += 1
                        log(f"e2e: run {run_no}: path {path}, size {size}, rcvbuf {rcvbuf}, repeat {rep + 1}"
                            + (f", collector delay {delay} ms" if path == "B" else ""))
                        if path == "K":
                            r = run_bare(paths, args, size, rcvbuf, workdir)
                        elif path == "A":
                            r = run_relay(paths, args, size, rcvbuf, workdir, collector)
                        else:
                            r = run_proxy(paths, args, size, rcvbuf, workdir, collector, run_no, delay)
                        r["repeat"] = rep + 1
                        r.setdefault("delay_ms", 0)
                        results.append(r)
                        log(f"e2e:   sent {r['sent']}, got {r['got']}, kernel drops {r['kernel_drops']}, "
                            + (f"lost batches {r['batch_loss']}, retries {r['retries']}, held {r['held']}, "
                               if path == "B" else "")
                            + f"unexplained {r['unexplained']}")
    except (RuntimeError, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        log(f"e2e: FAILED: {type(e).__name__}: {e} (logs in {workdir})")
        failed = True
        args.keep = True
    finally:
        if collector is not None:
            collector.stop()
    if results:
        print_tables(results, args)
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump({"args": {k: v for k, v in vars(args).items()
                                if k not in ("size_list", "rcvbuf_list", "delay_list", "delivery_cfg")},
                       "runs": results}, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
