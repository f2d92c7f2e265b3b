"""QueryChart through the real server over gRPC (grpcio as the peer): a first answer with lineage
keys, an unchanged answer and a delta after an append, a full answer for the keys of a previous
server process, and admission as seen from outside while the stand-in holds every series read."""

import http.client
import json
import threading
import time
import unittest

import grpc

from server_e2e import ServerTest, add_run, ingest, nolt_pb2, psql, standin_request, unary

HOLD = "toUInt8(1) AS is_value"  # the full read of a series


def points(metric, steps, value=0.5):
    b = nolt_pb2.MetricsBatch(project_id="p", run_id="r")
    for step in steps:
        b.points.add(metric_name=metric, step=step, timestamp_ms=1000 + step, value=value)
    return b


def chart(metrics, cache_from=None):
    r = nolt_pb2.ChartRequest(target_resolution=1000)
    for m in metrics:
        r.y_series.add(project_id="p", run_id="r", metric_name=m)
    if cache_from is not None:
        r.cache_state.frontiers.update(cache_from.frontiers)
        r.cache_state.held_series = len(cache_from.series)
    return r


class ChartQuery(ServerTest):
    def setUp(self):
        super().setUp()
        self.env = self.hosted_env()
        self.where = self.env["CLICKHOUSE_URL"].removeprefix("http://")
        self.server = self.serve_hosted(self.env)
        add_run(self.database_url)

    def query(self, request, timeout=30):
        return unary(self.env["LISTEN_ADDR"], "QueryChart", request, nolt_pb2.ChartResponse,
                     timeout)

    def gauges(self):
        host, port = self.env["METRICS_LISTEN_ADDR"].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        conn.close()
        values = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                values[name] = float(value)
        return values

    def standin(self, method, path, body=None):
        status, text = standin_request(self.where, self.password, method, path,
                                       json.dumps(body).encode() if body is not None else None)
        self.assertEqual(status, 200, text)
        return json.loads(text or b"{}")

    def test_first_unchanged_and_delta_answers(self):
        ingest(self.env["LISTEN_ADDR"], [points("loss", range(100))])
        first = self.query(chart(["loss"]))
        self.assertFalse(first.delta)
        self.assertEqual(list(first.x_values), [float(s) for s in range(100)])
        self.assertIn("\0nolt:lineage-version", first.frontiers)
        self.assertEqual(first.frontiers["\0nolt:lineage-version"], 2)

        same = self.query(chart(["loss"], cache_from=first))
        self.assertTrue(same.delta, "an unchanged chart answers as a delta")
        self.assertEqual(same.from_col, 100)
        self.assertEqual(list(same.x_values), [])
        self.assertEqual(list(same.splice_from_cached), [0])
        self.assertTrue(same.HasField("result_x_hash"))

        ingest(self.env["LISTEN_ADDR"], [points("loss", range(100, 110))])
        time.sleep(0.3)  # past the cache's freshness window
        grown = self.query(chart(["loss"], cache_from=first))
        self.assertTrue(grown.delta)
        self.assertGreater(grown.from_col, 0)
        self.assertEqual(list(first.x_values[:grown.from_col]) + list(grown.x_values),
                         [float(s) for s in range(110)])
        self.assertEqual(list(grown.splice_from_cached), [0])
        kinds = self.gauges()
        self.assertEqual(kinds.get('vadr2_chart_delta_total{kind="unchanged"}'), 1)
        self.assertEqual(kinds.get('vadr2_chart_delta_total{kind="delta"}'), 1)

    def test_keys_of_a_previous_server_get_a_full_answer(self):
        ingest(self.env["LISTEN_ADDR"], [points("loss", range(50))])
        first = self.query(chart(["loss"]))
        self.server.stop()
        self.server = self.serve_hosted(self.env)
        again = self.query(chart(["loss"], cache_from=first))
        self.assertFalse(again.delta)
        self.assertEqual(list(again.x_values), list(first.x_values))
        self.assertEqual(self.gauges().get('vadr2_chart_delta_total{kind="digest_miss"}'), 1)

    def test_impossible_and_unknown_runs_and_wide_charts(self):
        for run_id in ["nul\0byte", "", "x" * 257, "no-such-run"]:
            r = nolt_pb2.ChartRequest()
            r.y_series.add(project_id="p", run_id=run_id, metric_name="loss")
            with self.assertRaises(grpc.RpcError) as e:
                self.query(r)
            self.assertEqual(e.exception.code(), grpc.StatusCode.NOT_FOUND, repr(run_id))
            self.assertEqual(e.exception.details(), f"run p/{run_id} was not found")
        wide = nolt_pb2.ChartRequest()
        for i in range(129):
            wide.y_series.add(project_id="p", run_id=f"unknown-{i}", metric_name="loss")
        with self.assertRaises(grpc.RpcError) as e:
            self.query(wide)
        self.assertEqual(e.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(e.exception.details(),
                         "chart requires 129 raw-series reads; maximum per chart is 128")

    def test_x_series_axis_is_read_once_per_run(self):
        epoch = nolt_pb2.MetricsBatch(project_id="p", run_id="r")
        for step in range(20):
            epoch.points.add(metric_name="epoch", step=step, timestamp_ms=1000 + step,
                             value=step * 0.5)
        ingest(self.env["LISTEN_ADDR"], [points("loss", range(20)), epoch])
        request = chart(["loss", "loss"])
        request.x_series.metric_name = "epoch"
        request.step_min = 5
        answer = self.query(request)
        self.assertEqual(list(answer.x_values), [s * 0.5 for s in range(5, 20)])
        self.assertEqual(len(answer.series), 2)
        self.assertEqual(dict(answer.frontiers), {}, "no lineage keys with an x series")

    def test_trashed_runs_are_readable_expired_ones_are_not(self):
        ingest(self.env["LISTEN_ADDR"], [points("loss", range(10))])
        psql(self.database_url, "UPDATE runs SET deleted_at = now() WHERE run_id = 'r'")
        self.assertEqual(len(self.query(chart(["loss", "loss"])).series), 2)
        psql(self.database_url,
             "UPDATE runs SET deleted_at = now() - interval '8 days' WHERE run_id = 'r'")
        with self.assertRaises(grpc.RpcError) as e:
            self.query(chart(["loss"]))
        self.assertEqual(e.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)
        self.assertEqual(e.exception.details(), "run p/r is unavailable (Expired)")

    def test_admission_under_held_reads(self):
        metrics = [f"m{i}" for i in range(40)]
        ingest(self.env["LISTEN_ADDR"], [points(m, range(5)) for m in metrics + ["other"]])
        fault = self.standin("POST", "/_standin/faults", {"match": HOLD, "action": "hold"})
        answers = {}

        def run(name, request):
            try:
                answers[name] = self.query(request, timeout=60)
            except grpc.RpcError as e:
                answers[name] = e

        wide = threading.Thread(target=run, args=("wide", chart(metrics)))
        wide.start()
        held = self.standin("GET", "/_standin/held?count=16&timeout_ms=20000")
        self.assertTrue(held["reached"], held)
        time.sleep(0.5)
        self.assertEqual(self.standin("GET", "/_standin/held?count=16&timeout_ms=0")["held"], 16,
                         "more than 16 reads of one chart in flight")
        small = threading.Thread(target=run, args=("small", chart(["other"])))
        small.start()
        deadline = time.time() + 10
        while self.gauges().get("vadr2_chart_admission_waiters") != 1 and time.time() < deadline:
            time.sleep(0.05)
        gauges = self.gauges()
        self.assertEqual(gauges.get("vadr2_chart_inflight_series"), 40)
        self.assertEqual(gauges.get("vadr2_chart_admission_waiters"), 1)
        self.assertEqual(gauges.get("vadr2_chart_inflight_series_limit"), 32)

        self.standin("DELETE", f"/_standin/faults?id={fault['id']}")
        self.standin("POST", "/_standin/release", {})
        wide.join(60)
        small.join(60)
        self.assertIsInstance(answers["wide"], nolt_pb2.ChartResponse, answers["wide"])
        self.assertEqual(len(answers["wide"].series), 40)
        self.assertIsInstance(answers["small"], nolt_pb2.ChartResponse, answers["small"])
        gauges = self.gauges()
        self.assertEqual(gauges.get("vadr2_chart_inflight_series"), 0)
        self.assertEqual(gauges.get("vadr2_chart_admission_waiters"), 0)


if __name__ == "__main__":
    unittest.main()
