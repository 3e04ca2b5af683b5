#!/usr/bin/env python3
"""Writes the typed method constants of the card-access service from its .proto files.

    gen_methods.py OUT_DIR STAMP DESCRIPTOR_SET FILE.proto...

DESCRIPTOR_SET is protoc's own parse of the files (`protoc --descriptor_set_out=...
--include_imports`, a FileDescriptorSet). For each FILE.proto, OUT_DIR/modules/
mod_grpc/methods/<file>.hpp: per service a struct of the same name whose members
are the service's methods as `Method<Request, Reply>` constants
(modules/mod_grpc/method.hpp), with the service's full name `kFullName` and
`kAll`, every method in the order of the file. Then OUT_DIR/modules/mod_grpc/
methods.hpp, which includes them all and lists every service struct in
`Services`, for the checks that walk every method. A header whose text is
unchanged is not rewritten; STAMP is written last.

Run by proto/CMakeLists.txt after protoc. The descriptors are read with the few
lines of protobuf wire format below (no protobuf package for Python needed). A
streaming method stops the build with a message: only unary methods can be called.
"""

import sys
from pathlib import Path

NAMESPACE = "vrk::modules::mod_grpc::methods"


class ProtoError(Exception):
    pass


def fields(data):
    """(number, value) of each field of one message: an int for a varint, bytes
    for a length-delimited field; fixed-width fields are skipped."""
    pos = 0

    def varint():
        nonlocal pos
        value, shift = 0, 0
        while True:
            if pos >= len(data):
                raise ProtoError("descriptor set: truncated varint")
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while pos < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            yield number, varint()
        elif wire == 2:
            size = varint()
            if pos + size > len(data):
                raise ProtoError("descriptor set: truncated field")
            yield number, data[pos:pos + size]
            pos += size
        elif wire in (1, 5):
            pos += 8 if wire == 1 else 4
        else:
            raise ProtoError(f"descriptor set: wire type {wire} is not understood")


def message(data):
    """{field number: [values in order]} of one message."""
    values = {}
    for number, value in fields(data):
        values.setdefault(number, []).append(value)
    return values


def text(values, number):
    return values[number][-1].decode("utf-8") if number in values else None


def method(data, service):
    """(method, request, reply) of a MethodDescriptorProto; types fully qualified."""
    m = message(data)
    name = text(m, 1)
    if any(m.get(5, [])) or any(m.get(6, [])):
        raise ProtoError(f"{service}.{name} streams; only unary methods can be called")
    return name, text(m, 2), text(m, 3)


def service(data):
    """(service, [(method, request, reply)]) of a ServiceDescriptorProto."""
    s = message(data)
    name = text(s, 1)
    return name, [method(m, name) for m in s.get(2, [])]


def parse(descriptor_set):
    """{file name: (package, [(service, [(method, request, reply)])])} of a FileDescriptorSet."""
    files = {}
    for file_data in message(Path(descriptor_set).read_bytes()).get(1, []):
        f = message(file_data)
        files[text(f, 1)] = (text(f, 2), [service(s) for s in f.get(6, [])])
    return files


def described(files, proto):
    name = Path(proto).name
    if name not in files:
        raise ProtoError(f"{name} is not in the descriptor set")
    package, services = files[name]
    if not package:
        raise ProtoError(f"{name}: no package: the methods' paths need one")
    return package, services


def cpp_type(proto_type):
    return "::" + proto_type.lstrip(".").replace(".", "::")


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
            lines.append(f"    static constexpr Method<{cpp_type(request)}, {cpp_type(reply)}> {method}{{")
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
    if len(argv) < 5:
        sys.exit(__doc__)
    out, stamp, files = Path(argv[1]), Path(argv[2]), parse(argv[3])
    parsed = [(proto, described(files, proto)) for proto in sorted(argv[4:], key=lambda p: Path(p).name)]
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
