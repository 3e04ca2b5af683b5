#!/usr/bin/env python3
"""The method-constant generator (cmake/gen_methods.py) on .proto files made here,
each parsed by protoc into a descriptor set as the build does.

What the project's own protocol makes of it is checked by methods_test.cpp
against the compiled descriptors; this covers what those files do not show:
text that only looks like a method, the types' C++ names as protoc resolves
them, the forms it refuses, and a header left alone when its text is unchanged.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

GENERATOR = Path(__file__).resolve().parents[3] / "cmake" / "gen_methods.py"
PROTOC = os.environ.get("PROTOC") or shutil.which("protoc")
# The well-known types (google/protobuf/empty.proto) beside protoc's prefix.
WELL_KNOWN = Path(PROTOC).resolve().parents[1] / "include" if PROTOC else None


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
        descriptors = self.dir / "protocol.desc"
        parsed = subprocess.run([PROTOC, f"--proto_path={self.dir}", f"--proto_path={WELL_KNOWN}",
                                 f"--descriptor_set_out={descriptors}", "--include_imports", *files],
                                capture_output=True, text=True)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        return subprocess.run([sys.executable, str(GENERATOR), str(self.dir / "out"), str(self.dir / "stamp"),
                               str(descriptors), *files], capture_output=True, text=True)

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
            message Reply { message Part { string text = 1; } }
            service G_Card_Service {
              option deprecated = false;
              rpc read(Req) returns (Reply);
              rpc ping(google.protobuf.Empty) returns (.acme.card.Reply) {}
              rpc part(card.Req) returns (Reply.Part) { option deprecated = true; }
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
        # Relative and nested names as protoc resolves them; a method's options are no call of their own.
        self.assertIn("static constexpr Method<::acme::card::Req, ::acme::card::Reply::Part> part{", text)
        self.assertIn("static constexpr std::tuple kAll{read, ping, part};", text)
        for hidden in ("commented", "Hidden", "hidden", "inMessage", " x{"):
            self.assertNotIn(hidden, text)
        index = (self.dir / "out" / "modules" / "mod_grpc" / "methods.hpp").read_text()
        self.assertIn('#include "modules/mod_grpc/methods/card.hpp"', index)
        self.assertIn("acme::card::G_Card_Service>;", index)

    def test_refused_forms_stop_with_the_method_named(self):
        cases = {
            "client stream": ("rpc up(stream A) returns (B);", "G_S_Service.up streams"),
            "server stream": ("rpc down(A) returns (stream B);", "G_S_Service.down streams"),
        }
        for what, (line, message) in cases.items():
            with self.subTest(what):
                done = self.run_generator(s=f"package p;\nmessage A {{}}\nmessage B {{}}\n"
                                            f"service G_S_Service {{\n  {line}\n}}\n")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertFalse((self.dir / "stamp").exists(), "no stamp: the build stops")

    def test_a_file_protoc_did_not_parse_is_refused(self):
        (self.dir / "other.proto").write_text("package o;\n")
        done = self.run_generator(s="package p;\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = subprocess.run([sys.executable, str(GENERATOR), str(self.dir / "out2"), str(self.dir / "stamp2"),
                               str(self.dir / "protocol.desc"), str(self.dir / "other.proto")],
                              capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("other.proto is not in the descriptor set", done.stderr)
        self.assertFalse((self.dir / "stamp2").exists(), "no stamp: the build stops")

    def test_no_package_is_refused(self):
        done = self.run_generator(s="message A {}\nmessage B {}\nservice G_S_Service { rpc a(A) returns (B); }")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no package", done.stderr)

    def test_an_unchanged_header_keeps_its_time(self):
        def proto(package, method):
            return f"package {package};\nmessage A {{}}\nmessage B {{}}\nservice G_S_Service {{ rpc {method}(A) returns (B); }}\n"

        self.assertEqual(self.run_generator(s=proto("p", "a"), t=proto("t", "a")).returncode, 0)
        path = self.dir / "out" / "modules" / "mod_grpc" / "methods" / "s.hpp"
        os.utime(path, (1, 1))
        self.assertEqual(self.run_generator(s=proto("p", "a"), t=proto("t", "b")).returncode, 0)
        self.assertEqual(path.stat().st_mtime, 1, "s.proto did not change: what includes s.hpp is not rebuilt")
        self.assertIn(" b{", self.header("t"))

if __name__ == "__main__":
    unittest.main()
