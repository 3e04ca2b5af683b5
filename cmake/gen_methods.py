#!/usr/bin/env python3
"""Writes the typed method constants of the card-access service from its .proto files.

    gen_methods.py OUT_DIR STAMP FILE.proto...

For each .proto file, OUT_DIR/modules/mod_grpc/methods/<file>.hpp: per service a
struct of the same name whose members are the service's methods as
`Method<Request, Reply>` constants (modules/mod_grpc/method.hpp), with the
service's full name `kFullName` and `kAll`, every method in the order of the
file. Then OUT_DIR/modules/mod_grpc/methods.hpp, which includes them all and
lists every service struct in `Services`, for the checks that walk every method.
A header whose text is unchanged is not rewritten; STAMP is written last.

Run by proto/CMakeLists.txt beside protoc. Reads the subset of the protocol
language that the card-access protocol uses: `package`, `service` and unary
`rpc` lines. A type without a dot is a message of the file's own package, one
with a dot is fully qualified (`google.protobuf.Empty`). Anything else in a
service block (streaming, options with a body) stops the build with a message.
"""

import re
import sys
from pathlib import Path

NAMESPACE = "vrk::modules::mod_grpc::methods"

_COMMENT_OR_STRING = re.compile(r'("(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\')|//[^\n]*|/\*.*?\*/', re.S)
_TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|\.?[A-Za-z_][\w.]*|\d+|\S')
_IDENT = re.compile(r"[A-Za-z_]\w*$")
_TYPE = re.compile(r"\.?[A-Za-z_]\w*(\.[A-Za-z_]\w*)*$")


class ProtoError(Exception):
    pass


def tokens(text):
    text = _COMMENT_OR_STRING.sub(lambda m: m.group(1) or " ", text)
    return _TOKEN.findall(text)


def parse(path):
    """(package, [(service, [(method, request, reply)])]) of one .proto file."""
    toks = tokens(Path(path).read_text(encoding="utf-8"))
    pos = 0

    def take(expected=None):
        nonlocal pos
        if pos >= len(toks):
            raise ProtoError(f"{path}: unexpected end of file")
        tok = toks[pos]
        pos += 1
        if expected is not None and tok != expected:
            raise ProtoError(f"{path}: expected '{expected}', found '{tok}'")
        return tok

    def name(pattern, what):
        tok = take()
        if not pattern.match(tok):
            raise ProtoError(f"{path}: '{tok}' is no {what}")
        return tok

    def skip_block():  # after its '{'
        depth = 1
        while depth:
            tok = take()
            depth += tok == "{"
            depth -= tok == "}"

    package = None
    services = []
    depth = 0
    while pos < len(toks):
        tok = take()
        if depth == 0 and tok == "package":
            package = name(_TYPE, "package name")
            take(";")
        elif depth == 0 and tok == "service":
            service = name(_IDENT, "service name")
            take("{")
            methods = []
            while (tok := take()) != "}":
                if tok == "option":
                    while take() != ";":
                        pass
                    continue
                if tok == ";":
                    continue
                if tok != "rpc":
                    raise ProtoError(f"{path}: service {service}: '{tok}' is not understood here")
                method = name(_IDENT, "method name")
                types = []
                for keyword in (None, "returns"):
                    if keyword:
                        take(keyword)
                    take("(")
                    if toks[pos] == "stream":
                        raise ProtoError(f"{path}: {service}.{method} streams; only unary methods can be called")
                    types.append(name(_TYPE, "message type"))
                    take(")")
                end = take()
                if end == "{":
                    if toks[pos] != "}":
                        raise ProtoError(f"{path}: {service}.{method}: method options are not understood")
                    take("}")
                elif end != ";":
                    raise ProtoError(f"{path}: {service}.{method}: expected ';', found '{end}'")
                methods.append((method, types[0], types[1]))
            services.append((service, methods))
        elif tok == "{":
            depth += 1
        elif tok == "}":
            depth -= 1
    if package is None:
        raise ProtoError(f"{path}: no package: the methods' paths need one")
    return package, services


def cpp_type(package, proto_type):
    full = proto_type.lstrip(".") if "." in proto_type else f"{package}.{proto_type}"
    return "::" + full.replace(".", "::")


def cpp_namespace(package):
    return f"{NAMESPACE}::{package.replace('.', '::')}"


def write_if_changed(out, text):
    """Leaves an unchanged header alone, so that what includes it is not rebuilt."""
    out = Path(out)
    if out.exists() and out.read_text(encoding="utf-8") == text:
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text, encoding="utf-8")


def header(proto, package, services):
    stem = Path(proto).stem
    lines = [
        f"// Generated from {Path(proto).name} by cmake/gen_methods.py: do not edit.",
        "// The methods of its services, one struct per service, one constant per method:",
        "//",
    ]
    if services and services[0][1]:
        service, ((method, _, _), *_) = services[0]
        lines.append(f"//     card_call(target, methods::{package.replace('.', '::')}::{service}::{method}, request, ...)")
    lines += [
        "#pragma once",
        "",
        "#include <string_view>",
        "#include <tuple>",
        "",
        f'#include "{stem}.pb.h"',
        '#include "modules/mod_grpc/method.hpp"',
        "",
        f"namespace {cpp_namespace(package)} {{",
    ]
    for service, methods in services:
        lines += ["", f"struct {service} {{",
                  f'    static constexpr std::string_view kFullName = "{package}.{service}";']
        for method, request, reply in methods:
            lines.append(f"    static constexpr Method<{cpp_type(package, request)}, {cpp_type(package, reply)}> {method}{{")
            lines.append(f'        "{package}", "{service}", "{method}", "/{package}.{service}/{method}"}};')
        lines.append(f"    static constexpr std::tuple kAll{{{', '.join(m for m, _, _ in methods)}}};")
        lines.append("};")
    lines += ["", f"}}  // namespace {cpp_namespace(package)}", ""]
    return "\n".join(lines)


def index(parsed):
    includes, services = [], []
    for proto, (package, found) in parsed:
        includes.append(f'#include "modules/mod_grpc/methods/{Path(proto).stem}.hpp"')
        services += [f"{package.replace('.', '::')}::{service}" for service, _ in found]
    return "\n".join([
        "// Generated from the card-access .proto files by cmake/gen_methods.py: do not edit.",
        "// Every service of the protocol, for the checks that walk all methods. A module",
        "// includes only the header of the file it calls (modules/mod_grpc/methods/<file>.hpp).",
        "#pragma once",
        "",
        "#include <tuple>",
        "",
        *includes,
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "using Services = std::tuple<",
        ",\n".join(f"    {s}" for s in services) + ">;",
        "",
        f"}}  // namespace {NAMESPACE}",
        "",
    ])


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    out, stamp = Path(argv[1]), Path(argv[2])
    parsed = [(proto, parse(proto)) for proto in sorted(argv[3:], key=lambda p: Path(p).name)]
    for proto, (package, services) in parsed:
        write_if_changed(out / "modules/mod_grpc/methods" / f"{Path(proto).stem}.hpp",
                         header(proto, package, services))
    write_if_changed(out / "modules/mod_grpc/methods.hpp", index(parsed))
    stamp.write_text("")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except ProtoError as error:
        sys.exit(f"gen_methods.py: {error}")
