"""Every PromQL expression of the operator's kit evaluated by a real Prometheus.

Usage: prometheus_test.py --source DIR --service BIN --ydb-lite BIN --prometheus BIN

Starts ydb-lite with its demo database, the service (discovery and broker pointed at a port that
refuses connections) and Debian's prometheus, which loads deploy/prometheus/*.rules.yml and
scrapes the service every second, all on 127.0.0.1. While it scrapes, a few rounds of requests
make every family of the service's metrics hold series: successes and server errors, YDB
connects, describes, queries and loads, and failed ones. Then:

- every rule is healthy after its evaluations, and every alert names a summary, a description
  and a runbook section that deploy/README.md has;
- every panel query and template variable of deploy/grafana/ruzovezu-vod.json, with Grafana's
  variables replaced as Grafana would for this Prometheus, evaluates without error and returns
  series, as does every recording rule: a misspelt metric or label returns nothing, which
  Prometheus does not call an error;
- alert conditions and dashboard annotations, which are empty while all is well, evaluate
  without error, and each metric selector in them selects series.

Exits 77 (reported as skipped) when prometheus is not installed.
"""
import argparse
import glob
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HOST = "127.0.0.1"
SCRAPE_SECONDS = 1
JOB = "ruzovezu-vod"

# Grafana's variables as Grafana fills them in for a data source scraped every SCRAPE_SECONDS:
# $__rate_interval is at least four scrape intervals, so that a rate always has two samples; the
# instance variable's "All" is its allValue.
GRAFANA_VARIABLES = {
    "__rate_interval": f"{4 * SCRAPE_SECONDS}s",
    "__interval": f"{SCRAPE_SECONDS}s",
    "__range": "1m",
    "job": JOB,
    "instance": ".+",
}

failures = []


def fail(what):
    failures.append(what)
    print(f"FAIL {what}", file=sys.stderr)


def free_port():
    """A loopback port to hand to a server that takes a fixed one. Below the kernel's ephemeral
    range (32768 and up), so that outgoing connections of tests running alongside cannot take it
    between the check and the server's bind."""
    for _ in range(100):
        port = random.randint(20000, 32000)
        with socket.socket() as probe:
            try:
                probe.bind((HOST, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port between 20000 and 32000")


# Straight to 127.0.0.1 whatever proxy the environment names.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(method, url, body=None, timeout=10):
    """(status, body text); status 0 when nothing answered."""
    data = body.encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with _opener.open(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")
    except (urllib.error.URLError, OSError):
        return 0, ""


def wait_for(done, limit, interval=0.2):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(interval)
    return done()


class Children:
    """The processes a test started, stopped (SIGTERM, then SIGKILL) when it ends."""

    def __init__(self):
        self.processes = []

    def start(self, argv, log_path, env=None):
        with open(log_path, "wb") as log:
            process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=env)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def start_on_free_port(start, ready, what, log_path):
    """Starts a server that binds a fixed port, on a fresh port each try: a port found free can
    be taken by another program before the server binds it, and then the server exits."""
    for _ in range(3):
        port = free_port()
        process = start(port)
        if wait_for(lambda: process.poll() is not None or ready(port), 30):
            if process.poll() is None:
                return port
    raise RuntimeError(f"{what} did not start; its output:\n{tail(log_path)}")


def start_ydb_lite(children, binary, work):
    log_path = os.path.join(work, "ydb-lite.out")
    process = children.start([binary, "--host", HOST, "--port", "0", "--demo"], log_path)
    port = None

    def reported():
        nonlocal port
        match = re.search(r"listening on [\d.]+:(\d+)", tail(log_path, 5))
        port = int(match.group(1)) if match else None
        return port is not None or process.poll() is not None

    wait_for(reported, 30)
    if port is None:
        raise RuntimeError(f"ydb-lite did not report its port; its output:\n{tail(log_path)}")
    return port


def start_service(children, binary, work, refusing_port):
    log_path = os.path.join(work, "service.out")

    def start(port):
        env = dict(os.environ)
        env.update({
            "KORVANE_PLUGIN_YDB_HTTP_HOST": HOST,
            "KORVANE_PLUGIN_YDB_HTTP_PORT": str(port),
            "KORVANE_PLUGIN_YDB_LOG_PATH": os.path.join(work, "service.log"),
            "KORVANE_PLUGIN_YDB_MODULE_BACK_URL": f"http://{HOST}:{port}",
            # Registration and log shipping keep failing: the metrics do not depend on them.
            "KORVANE_PLUGIN_YDB_DISCOVERY_URL": f"http://{HOST}:{refusing_port}",
            "KORVANE_PLUGIN_YDB_RABBIT_MQ_HOST": HOST,
            "KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT": str(refusing_port),
        })
        # A file that does not exist: built-in defaults and the variables above only.
        argv = [binary, "run", "--config", os.path.join(work, "no-config.json")]
        return children.start(argv, log_path, env)

    def ready(port):
        return http("GET", f"http://{HOST}:{port}/api/health-check", timeout=2)[0] == 200

    return start_on_free_port(start, ready, "the service", log_path)


def start_prometheus(children, binary, work, service_port, rule_files):
    config_path = os.path.join(work, "prometheus.yml")
    # JSON is YAML: no YAML writer needed.
    config = {
        "global": {
            "scrape_interval": f"{SCRAPE_SECONDS}s",
            "scrape_timeout": f"{SCRAPE_SECONDS}s",
            "evaluation_interval": f"{SCRAPE_SECONDS}s",
        },
        "rule_files": rule_files,
        "scrape_configs": [{
            "job_name": JOB,
            "metrics_path": "/metrics_v2",
            "static_configs": [{"targets": [f"{HOST}:{service_port}"]}],
        }],
    }
    with open(config_path, "w") as f:
        json.dump(config, f)
    log_path = os.path.join(work, "prometheus.out")

    def start(port):
        return children.start([
            binary, f"--config.file={config_path}",
            f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
            f"--web.listen-address={HOST}:{port}",
        ], log_path)

    def ready(port):
        return http("GET", f"http://{HOST}:{port}/-/ready", timeout=2)[0] == 200

    return start_on_free_port(start, ready, "prometheus", log_path), log_path


def send_traffic(service_port, ydb_port):
    """One round of requests that gives every metric family of the service series: successes,
    a server error (a query of a column the table lacks, failed by YDB), a failed connect (a
    database that does not exist), a 501, and loads that stream rows. Statuses by route."""
    def fields(database):
        return [{"name": "host", "value": HOST}, {"name": "port", "value": str(ydb_port)},
                {"name": "database", "value": database}, {"name": "login", "value": ""},
                {"name": "password", "value": ""}]

    def sql(text):
        return [{"name": "sql", "value": text}]

    requests = [
        ("GET", "/api/health-check", None),
        ("POST", "/api/module/v1/check-connection", {"connect_fields": fields("/local")}),
        ("POST", "/api/module/v1/check-connection", {"connect_fields": fields("/missing")}),
        ("POST", "/api/v1/table-list", {"connect_fields": fields("/local"), "offset": 0,
                                        "limit": 10}),
        ("POST", "/api/v1/get-rows", {"connect_fields": fields("/local"),
                                      "query_fields": sql("SELECT id FROM `shop/orders`"),
                                      "limit": 2, "offset": 0}),
        ("POST", "/api/v1/get-rows", {"connect_fields": fields("/local"),
                                      "query_fields": sql("SELECT nothing FROM `shop/orders`"),
                                      "limit": 2, "offset": 0}),
        ("POST", "/api/v1/load-data", {"connect_fields": fields("/local"),
                                       "query_fields": sql("SELECT id, status FROM `shop/orders`"),
                                       "columns": [], "limit": 2}),
        ("POST", "/api/v1/export", None),
    ]
    statuses = {}
    for method, path, body in requests:
        status, _ = http(method, f"http://{HOST}:{service_port}{path}",
                         json.dumps(body) if body is not None else None)
        statuses.setdefault(path, set()).add(status)
    return statuses


class Prometheus:
    def __init__(self, port):
        self.base = f"http://{HOST}:{port}/api/v1"

    def get(self, path, **params):
        """The answer's data; raises with Prometheus's error text when it reports one."""
        query = urllib.parse.urlencode(params, doseq=True)
        status, body = http("GET", f"{self.base}/{path}?{query}")
        try:
            answer = json.loads(body)
        except ValueError:
            raise RuntimeError(f"HTTP {status}: {body[:300]}")
        if answer.get("status") != "success":
            raise RuntimeError(f"{answer.get('errorType')}: {answer.get('error')}")
        return answer["data"]

    def evaluate(self, expr, range_query):
        now = time.time()
        if range_query:
            return self.get("query_range", query=expr, start=now - 10, end=now,
                            step=SCRAPE_SECONDS)["result"]
        return self.get("query", query=expr, time=now)["result"]


def substitute(expr):
    """Replaces Grafana's $name, ${name} and [[name]] forms; a variable this test does not know
    is left in place, and Prometheus rejects it."""
    def value(match):
        name = match.group(1) or match.group(2) or match.group(3)
        return GRAFANA_VARIABLES.get(name, match.group(0))
    return re.sub(r"\$\{(\w+)\}|\[\[(\w+)\]\]|\$(\w+)", value, expr)


def dashboard_queries(dashboard):
    """(where, expression, range query?, must return series?) of every query in the dashboard."""
    def panels(items):
        for panel in items:
            yield panel
            yield from panels(panel.get("panels", []))

    for panel in panels(dashboard.get("panels", [])):
        for target in panel.get("targets", []):
            if target.get("expr"):
                yield (f'panel "{panel.get("title")}" {target.get("refId")}', target["expr"],
                       not target.get("instant", False), True)
    for annotation in dashboard.get("annotations", {}).get("list", []):
        if annotation.get("expr"):
            yield f'annotation "{annotation.get("name")}"', annotation["expr"], True, False


def check_variables(prometheus, dashboard):
    """label_values(selector, label) queries must find values, or the dashboard's selectors
    stay empty."""
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") != "query":
            continue
        query = variable.get("query")
        query = query.get("query", "") if isinstance(query, dict) else query or ""
        match = re.fullmatch(r"\s*label_values\((.*),\s*(\w+)\)\s*", query)
        if not match:
            fail(f'variable "{variable.get("name")}": query {query!r} is not label_values(...)')
            continue
        selector, label = substitute(match.group(1)), match.group(2)
        try:
            values = prometheus.get(f"label/{label}/values", **{"match[]": selector})
        except RuntimeError as error:
            fail(f'variable "{variable.get("name")}": {selector}: {error}')
            continue
        if not values:
            fail(f'variable "{variable.get("name")}": no values of {label} in {selector}')


def readme_anchors(path):
    """The anchors of deploy/README.md's headings, made as GitHub makes them."""
    anchors = set()
    with open(path) as f:
        for line in f:
            heading = re.match(r"#+\s+(.*)", line)
            if heading:
                text = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
                anchors.add(text.replace(" ", "-"))
    return anchors


def check_rules(prometheus, source):
    """Every rule evaluated cleanly; alerts carry what a responder needs. Returns the rules."""
    def all_evaluated():
        rules = [rule for group in prometheus.get("rules")["groups"] for rule in group["rules"]]
        return rules if rules and all(r["health"] != "unknown" for r in rules) else None

    rules = None

    def evaluated():
        nonlocal rules
        rules = all_evaluated()
        return rules is not None

    if not wait_for(evaluated, 20):
        fail("prometheus loaded no rules, or has not evaluated them all within 20 s")
        return []
    anchors = readme_anchors(os.path.join(source, "deploy", "README.md"))
    for rule in rules:
        if rule["health"] != "ok":
            fail(f'rule {rule["name"]}: {rule["health"]}: {rule.get("lastError")}')
        if rule["type"] != "alerting":
            continue
        annotations = rule.get("annotations", {})
        for key in ("summary", "description", "runbook_url"):
            if not annotations.get(key):
                fail(f'alert {rule["name"]}: no {key} annotation')
        runbook = annotations.get("runbook_url", "")
        if not runbook.startswith("deploy/README.md#") or runbook.split("#", 1)[1] not in anchors:
            fail(f'alert {rule["name"]}: runbook_url {runbook!r} names no heading of '
                 "deploy/README.md")
    return rules


# A metric's selector as Prometheus prints it, and as the kit writes it: name{matchers}.
SELECTOR = re.compile(r"[A-Za-z_:][\w:]*\{[^{}]*\}")


def check_queries(prometheus, queries):
    for where, expr, range_query, needs_series in queries:
        expr = substitute(expr)
        try:
            result = prometheus.evaluate(expr, range_query)
        except RuntimeError as error:
            fail(f"{where}: {error}\n    {expr}")
            continue
        if needs_series:
            if not result:
                fail(f"{where}: no series\n    {expr}")
            continue
        # A condition is empty while all is well, so an empty answer proves nothing: each
        # series it reads must exist instead.
        for selector in SELECTOR.findall(expr):
            if not prometheus.evaluate(selector, False):
                fail(f"{where}: {selector} selects no series")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--service", "--ydb-lite", "--prometheus"):
        parser.add_argument(option, required=option != "--prometheus", default="")
    args = parser.parse_args()
    if not args.prometheus or not os.access(args.prometheus, os.X_OK):
        print("prometheus is not installed (Debian package prometheus): skipped")
        return 77

    rule_files = sorted(glob.glob(os.path.join(args.source, "deploy", "prometheus", "*.rules.yml")))
    with open(os.path.join(args.source, "deploy", "grafana", "ruzovezu-vod.json")) as f:
        dashboard = json.load(f)
    if not rule_files:
        fail("deploy/prometheus holds no *.rules.yml")

    children = Children()
    with tempfile.TemporaryDirectory(prefix="deploy-prometheus-") as work, \
            socket.socket() as refusing:
        # Bound but not listening: connections to it are refused at once.
        refusing.bind((HOST, 0))
        try:
            ydb_port = start_ydb_lite(children, args.ydb_lite, work)
            service_port = start_service(children, args.service, work, refusing.getsockname()[1])
            prometheus_port, prometheus_log = start_prometheus(
                children, args.prometheus, work, service_port, rule_files)
            prometheus = Prometheus(prometheus_port)

            # Traffic while Prometheus scrapes, until it holds five scrapes of the service: a
            # rate over $__rate_interval needs two samples, and a rate of 0 would hide nothing
            # but makes the graphs of a failure less plain to read.
            def scraped_enough():
                send_traffic(service_port, ydb_port)
                result = prometheus.get(
                    "query", query=f'count_over_time(up{{job="{JOB}"}}[1m]) >= 5 and up == 1')
                return bool(result["result"])

            if not wait_for(scraped_enough, 30, interval=0.3):
                raise RuntimeError("prometheus did not scrape the service 5 times within 30 s; "
                                   f"its output:\n{tail(prometheus_log)}")
            statuses = send_traffic(service_port, ydb_port)
            for path, wanted in (("/api/v1/load-data", 200), ("/api/v1/get-rows", 500),
                                 ("/api/v1/export", 501)):
                if wanted not in statuses.get(path, set()):
                    fail(f"{path} answered {sorted(statuses.get(path, []))}, not {wanted}: the "
                         "traffic does not make the series this test needs")
            # A few more evaluations of the rules over the series just scraped.
            time.sleep(2 * SCRAPE_SECONDS)

            queries = list(dashboard_queries(dashboard))
            if not queries:
                fail("the dashboard has no query")
            for rule in check_rules(prometheus, args.source):
                queries.append((f'{rule["type"]} rule {rule["name"]}', rule["query"], False,
                                rule["type"] == "recording"))
            check_variables(prometheus, dashboard)
            check_queries(prometheus, queries)
            print(f"{len(queries)} expressions evaluated")
        finally:
            children.stop_all()

    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("every expression evaluated")
    return 0


if __name__ == "__main__":
    sys.exit(main())
