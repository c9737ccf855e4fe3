#!/usr/bin/env python3
"""The reference nginx configurations answer with exactly the replies they
are given: bodies holding the characters nginx's configuration treats
specially, bodies longer than one configuration parameter, several replies
under one path, extra headers. Needs nginx; skipped without it."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
JSON = [("Content-Type", "application/json")]
LIMITS = [("Ratelimit-Limit", "150"), ("Ratelimit-Remaining", "149")]

REPLIES = {
    ("GET", "/_tamsel/version"): (200, b'{"v":1}', JSON),
    ("GET", "/quote"): (200, b'{"name":"O\'Brien \'\'"}', JSON),
    ("GET", "/backslash"): (200, b'{"a":"C:\\\\dir\\n\\t\\"q\\" \\\\\' end\\\\"}', JSON),
    ("GET", "/dollar"): (200, b'{"price":"$5","var":"${x} $host $"}', JSON),
    ("GET", "/text"): (200, "{\"t\":\"é — 😀 {;} # \\u0024\"}".encode(), JSON),
    ("GET", "/long"): (200, b'{"x":"' + b"a'b\\\\c$d " * 900 + b'"}', JSON),
    ("GET", "/page"): (200, b'{"page":"default"}', JSON),
    ("GET", "/page?limit=10"): (200, b'{"page":"ten"}', JSON),
    ("POST", "/page"): (200, b'{"created":"it\'s $1"}', JSON + LIMITS),
    ("POST", "/plain"): (200, b'{"ok":true}', JSON),
    ("POST", "/_tamsel/reset"): (204, b"", []),
}
BODIES = {"/page": b'{"a":1}', "/plain": b"{}"}


@unittest.skipIf(NGINX is None, "nginx is not installed")
class ReferenceReplies(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vek-bench-ref-")
        os.chmod(self.work, 0o755)
        bench.failures.clear()

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_every_reply_byte_for_byte_in_both_forms(self):
        for mode in ("memory", "files"):
            with self.subTest(mode=mode):
                ng = bench.Nginx(NGINX, self.work, mode)
                ng.port = bench.free_port()
                ng.configure(REPLIES)
                self.assertIsNotNone(ng.start_timed(), f"{mode}: nginx did not start")
                try:
                    bench.check_replies(ng, REPLIES, BODIES)
                    self.assertEqual(bench.failures, [])
                    for method, uri in [("GET", "/page?limit=11"), ("GET", "/nowhere"), ("GET", "/plain")]:
                        status, _ = bench.request(ng.port, method, uri)
                        self.assertIn(status, (404, 405), f"{mode}: {method} {uri}")
                finally:
                    ng.stop()
                    bench.failures.clear()

    def test_a_wrong_reply_is_caught(self):
        ng = bench.Nginx(NGINX, self.work, "memory")
        ng.port = bench.free_port()
        ng.configure(REPLIES)
        self.assertIsNotNone(ng.start_timed())
        try:
            changed = dict(REPLIES)
            changed[("GET", "/quote")] = (200, b'{"name":"OBrien"}', JSON)
            changed[("POST", "/page")] = (200, REPLIES[("POST", "/page")][1], JSON + LIMITS[:1])
            bench.check_replies(ng, changed, BODIES)
            self.assertEqual(len(bench.failures), 2, bench.failures)
        finally:
            ng.stop()
            bench.failures.clear()


if __name__ == "__main__":
    unittest.main()
