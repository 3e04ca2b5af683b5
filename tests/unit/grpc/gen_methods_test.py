#!/usr/bin/env python3
"""The method-constant generator (cmake/gen_methods.py) on .proto files made here.

What the project's own protocol makes of it is checked by methods_test.cpp
against the compiled descriptors; this covers what those files do not show:
text that only looks like a method, the types' C++ names, the forms it refuses,
and a header left alone when its text is unchanged.
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

GENERATOR = Path(__file__).resolve().parents[3] / "cmake" / "gen_methods.py"


class GenMethodsTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def run_generator(self, **protos):
        files = []
        for name, text in protos.items():
            path = self.dir / f"{name}.proto"
            path.write_text(text)
            files.append(str(path))
        return subprocess.run([sys.executable, str(GENERATOR), str(self.dir / "out"), str(self.dir / "stamp"), *files],
                              capture_output=True, text=True)

    def header(self, name):
        return (self.dir / "out" / "modules" / "mod_grpc" / "methods" / f"{name}.hpp").read_text()

    def test_methods_of_the_service_blocks_only(self):
        done = self.run_generator(card="""
            // rpc commented(A) returns (B);
            /* service Hidden { rpc hidden(A) returns (B); } */
            syntax = "proto3";
            package acme.card;
            option java_package = "rpc x(A) returns (B);";
            import "google/protobuf/empty.proto";
            message Req { string note = 1; }  // rpc inMessage(A) returns (B);
            service G_Card_Service {
              option deprecated = false;
              rpc read(Req) returns (Reply);
              rpc ping(google.protobuf.Empty) returns (.acme.card.Reply) {}
            }
            """)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = self.header("card")
        self.assertIn('#include "card.pb.h"', text)
        self.assertIn("namespace vrk::modules::mod_grpc::methods::acme::card {", text)
        self.assertIn('static constexpr std::string_view kFullName = "acme.card.G_Card_Service";', text)
        self.assertIn("static constexpr Method<::acme::card::Req, ::acme::card::Reply> read{\n"
                      '        "acme.card", "G_Card_Service", "read", "/acme.card.G_Card_Service/read"};', text)
        self.assertIn("static constexpr Method<::google::protobuf::Empty, ::acme::card::Reply> ping{", text)
        self.assertIn("static constexpr std::tuple kAll{read, ping};", text)
        for hidden in ("commented", "Hidden", "hidden", "inMessage", " x{"):
            self.assertNotIn(hidden, text)
        index = (self.dir / "out" / "modules" / "mod_grpc" / "methods.hpp").read_text()
        self.assertIn('#include "modules/mod_grpc/methods/card.hpp"', index)
        self.assertIn("acme::card::G_Card_Service>;", index)

    def test_refused_forms_stop_with_the_method_named(self):
        cases = {
            "client stream": ("rpc up(stream A) returns (B);", "G_S_Service.up streams"),
            "server stream": ("rpc down(A) returns (stream B);", "G_S_Service.down streams"),
            "method options": ("rpc opt(A) returns (B) { option deprecated = true; }", "G_S_Service.opt"),
            "unknown statement": ("reserved 1;", "'reserved' is not understood"),
        }
        for what, (line, message) in cases.items():
            with self.subTest(what):
                done = self.run_generator(s=f"package p;\nservice G_S_Service {{\n  {line}\n}}\n")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertFalse((self.dir / "stamp").exists(), "no stamp: the build stops")

    def test_no_package_is_refused(self):
        done = self.run_generator(s="service G_S_Service { rpc a(A) returns (B); }")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no package", done.stderr)

    def test_an_unchanged_header_keeps_its_time(self):
        def proto(package, method):
            return f"package {package};\nservice G_S_Service {{ rpc {method}(A) returns (B); }}\n"

        self.assertEqual(self.run_generator(s=proto("p", "a"), t=proto("t", "a")).returncode, 0)
        path = self.dir / "out" / "modules" / "mod_grpc" / "methods" / "s.hpp"
        os.utime(path, (1, 1))
        self.assertEqual(self.run_generator(s=proto("p", "a"), t=proto("t", "b")).returncode, 0)
        self.assertEqual(path.stat().st_mtime, 1, "s.proto did not change: what includes s.hpp is not rebuilt")
        self.assertIn(" b{", self.header("t"))

if __name__ == "__main__":
    unittest.main()
