#!/usr/bin/env python3
"""Device posts through vexa-proxy's HTTP reverse proxy against nginx proxy_pass, same run.

Both proxies forward to the same upstream, an nginx process of its own (one worker) with two
locations: "return" answers 200 at once and discards the body, "read" reads the whole body before
it answers 200. The reference proxy is a second nginx process (one worker, proxy_pass over kept-alive
upstream connections, bodies streamed). A small libcurl driver (compiled here with cc, keep-alive,
a few concurrent clients) measures requests/s for 1 KiB POSTs and MB/s for 1 MiB POSTs through each
proxy, for each upstream location.

Pinning: both proxies and the upstream run on one core (--proxy-cpu), the driver on the other
(--driver-cpu), so both proxies get the same CPU. Each line also gives the proxy process's CPU time
per request (from /proc) and the load average at the end of the run: figures taken while other
work runs on the machine are noisy, the ratio of one run less so.

Usage: bench/http_proxy_vs_nginx.py [--proxy-bin PATH] [--seconds S] [--clients N]
                                    [--proxy-cpu C] [--driver-cpu C]
Not run by CI (it needs nginx, taskset and a C compiler with libcurl). KEEP_BENCH_DIR=1 keeps the
temporary directory (configurations, nginx error logs, vexa-proxy log). Failed requests (no answer,
or a status other than 200) are counted apart and left out of the rates.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DRIVER_C = r"""
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static const char* url;
static size_t bodyLen;
static double seconds;
static char* body;

struct Res { long reqs, errors; };

static size_t discard(char* p, size_t s, size_t n, void* u) { (void)p; (void)u; return s * n; }
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }

static void* client(void* arg) {
  struct Res* r = arg;
  CURL* c = curl_easy_init();
  struct curl_slist* h = curl_slist_append(NULL, "Content-Type: application/octet-stream");
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)bodyLen);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const double end = now() + seconds;
  while (now() < end) {
    long code = 0;
    if (curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
        code == 200) {
      r->reqs++;
    } else {
      r->errors++;
    }
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) { fprintf(stderr, "usage: driver url bytes seconds clients\n"); return 2; }
  url = argv[1]; bodyLen = strtoul(argv[2], 0, 10); seconds = atof(argv[3]);
  int n = atoi(argv[4]);
  body = malloc(bodyLen ? bodyLen : 1);
  memset(body, 'x', bodyLen);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  pthread_t th[64]; struct Res rs[64];
  memset(rs, 0, sizeof rs);
  double t0 = now();
  for (int i = 0; i < n; i++) pthread_create(&th[i], 0, client, &rs[i]);
  long reqs = 0, errors = 0;
  for (int i = 0; i < n; i++) { pthread_join(th[i], 0); reqs += rs[i].reqs; errors += rs[i].errors; }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("%ld %ld %.6f %.6f\n", reqs, errors, now() - t0, ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6);
  return 0;
}
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far (its threads included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def nginx_conf(d, name, servers):
    return f"""daemon off;
master_process off;
worker_processes 1;
error_log {d}/logs/{name}-error.log warn;
pid {d}/{name}.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/{name}-body;
  proxy_temp_path {d}/{name}-proxy;
  fastcgi_temp_path {d}/{name}-fcgi;
  uwsgi_temp_path {d}/{name}-uwsgi;
  scgi_temp_path {d}/{name}-scgi;
  client_max_body_size 0;
{servers}
}}
"""


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    default_bin = next((p for p in (os.path.join(root, d, "vexa-proxy", "vexa-proxy") for d in ("build-b2", "build"))
                        if os.path.exists(p)), "")
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy-bin", default=default_bin)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--proxy-cpu", type=int, default=0)
    ap.add_argument("--driver-cpu", type=int, default=1)
    a = ap.parse_args()
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    cc = shutil.which("cc") or shutil.which("gcc")
    if not nginx or not cc or not a.proxy_bin or not shutil.which("taskset"):
        print("skipped: needs nginx, taskset, a C compiler and the vexa-proxy binary", file=sys.stderr)
        return 0

    d = tempfile.mkdtemp(prefix="vexa-http-bench-")
    procs = []
    try:
        with open(os.path.join(d, "driver.c"), "w") as f:
            f.write(DRIVER_C)
        driver = os.path.join(d, "driver")
        subprocess.run([cc, "-O2", "-o", driver, os.path.join(d, "driver.c"), "-lcurl", "-lpthread"], check=True)

        up, ngx = free_port(), free_port()
        os.makedirs(os.path.join(d, "logs"))
        pin = ["taskset", "-c", str(a.proxy_cpu)]
        # The upstream. "/return" answers before the body is in and discards it; "/read" reads the
        # whole body first (the mirror's body rule), then answers 200 through the 405 a POST to a
        # static location gets.
        upstream = nginx_conf(d, "upstream", f"""  server {{
    listen 127.0.0.1:{up};
    location /return {{ return 200 "ok"; }}
    location /read {{
      root {d}/html;
      client_body_buffer_size 2m;
      mirror /sink;
      mirror_request_body on;
      error_page 405 =200 /ok;
    }}
    location = /sink {{ internal; return 200; }}
    location = /ok {{ internal; return 200 "ok"; }}
  }}""")
        # The reference reverse proxy: streams the body to the upstream over kept-alive connections.
        reference = nginx_conf(d, "nginx", f"""  upstream up {{ server 127.0.0.1:{up}; keepalive 32; }}
  server {{
    listen 127.0.0.1:{ngx};
    location / {{
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
      proxy_buffering off;
    }}
  }}""")
        os.makedirs(os.path.join(d, "html"))
        open(os.path.join(d, "html", "read"), "w").close()
        for name, text, port in (("upstream", upstream, up), ("nginx", reference, ngx)):
            conf = os.path.join(d, name + ".conf")
            with open(conf, "w") as f:
                f.write(text)
            ng = subprocess.Popen(pin + [nginx, "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            procs.append(ng)
            if not wait_port(port, ng):
                print(name, "nginx did not start:", open(os.path.join(d, "logs", name + "-error.log")).read(),
                      file=sys.stderr)
                return 1
        nginx_pid = ng.pid

        # One vexa-proxy per upstream location (its target path is fixed by its URL template), the
        # same configuration otherwise.
        vexa = {}
        for path in ("return", "read"):
            vx, rpc, udp = (free_port() for _ in range(3))
            cfg = {
                "device_id": "bench",
                "rpc_port": rpc,
                "logger": os.path.join(d, f"proxy-{path}.log"),
                "udp_proxy": {"rx_udp_port": udp, "tx_http_addr": "127.0.0.1", "tx_http_port": up},
                "control_cfg": {"enabled": False, "agent_config_file_name": ""},
                "traffic_filter": {"enable_whitelist": True,
                                   "ip_list": [{"ip": "127.0.0.1/32", "name": "dev", "tenant": "t"}]},
                "tenants": {"t": {"jwt": "tok"}},
                "http_proxy": {"enabled": True, "address": "127.0.0.1", "port": vx,
                               "target_url": {"scheme": "http", "host": "127.0.0.1", "port": up,
                                              "url_format": "{{.ProxyCfg.TargetUrl.Scheme}}://"
                                                            "{{.ProxyCfg.TargetUrl.Host}}:"
                                                            "{{.ProxyCfg.TargetUrl.Port}}/" + path}},
            }
            conf = os.path.join(d, f"vexa-{path}.json")
            with open(conf, "w") as f:
                json.dump(cfg, f)
            out = os.path.join(d, f"proxy-{path}.out")
            vp = subprocess.Popen(pin + [a.proxy_bin, "-config-file", conf], stdout=open(out, "w"),
                                  stderr=subprocess.STDOUT)
            procs.append(vp)
            if not wait_port(vx, vp):
                print("vexa-proxy's HTTP proxy did not start:", open(out).read(), file=sys.stderr)
                return 1
            vexa[path] = (vx, vp.pid)

        def run(port, size, path, pid):
            u0, s0 = cpu_seconds(pid)
            out = subprocess.run(["taskset", "-c", str(a.driver_cpu), driver, f"http://127.0.0.1:{port}/{path}",
                                  str(size), str(a.seconds), str(a.clients)],
                                 check=True, capture_output=True, text=True, timeout=a.seconds + 30).stdout
            u1, s1 = cpu_seconds(pid)
            reqs, errors, secs, driver_user = out.split()
            return int(reqs), int(errors), float(secs), u1 - u0, s1 - s0, float(driver_user)

        print(f"{a.clients} keep-alive clients, {a.seconds:.1f} s per run; proxies and upstream on cpu "
              f"{a.proxy_cpu}, driver on cpu {a.driver_cpu}. CPU per request: the proxy process's user+system "
              f"time; 'client' is the driver's own user time, a libcurl client doing the same transfer")
        for label, size in (("1 KiB POSTs", 1024), ("1 MiB POSTs", 1 << 20)):
            for path in ("return", "read"):
                res = {}
                for name, port, pid in (("vexa",) + vexa[path], ("nginx", ngx, nginx_pid)):
                    reqs, errors, secs, user, system, driver_user = run(port, size, path, pid)
                    per = 1e6 / reqs if reqs else 0
                    res[name] = (reqs / secs, reqs * size / secs / 1e6, errors, user * per, system * per,
                                 driver_user * per)
                unit, idx = ("req/s", 0) if size == 1024 else ("MB/s", 1)
                v, n = res["vexa"][idx], res["nginx"][idx]
                line = f"{label}, upstream {path:6}:"
                for name in ("vexa", "nginx"):
                    r = res[name]
                    line += (f" {name} {r[idx]:9.1f} {unit} ({r[3]:6.1f}+{r[4]:6.1f} cpu-us/req, errors {r[2]})  ")
                print(f"{line} vexa/nginx {v / n if n else 0:.2f}   client {res['vexa'][5]:.1f} user-us/req   "
                      f"load {os.getloadavg()[0]:.2f}", flush=True)
        return 0
    finally:
        for p in reversed(procs):
            stop(p)
        if os.environ.get("KEEP_BENCH_DIR"):
            print("kept", d, file=sys.stderr)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
