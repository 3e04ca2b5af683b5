#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/ (run again after a change).

The first byte of a json_reader, url and path_query seed picks the record or
function of the target (see the target's source); base64 seeds are the bare
input. The card_reply seeds come from the descriptor pool: pass the built
fuzz_card_reply_seeds program to have them written too:

    tests/fuzz/make_seeds.py [build/tests/fuzz/fuzz_card_reply_seeds]

The library_image seeds are a tiny shared object that exports
C_GetFunctionList, built here with the C compiler (cc), copies of it edited
the way the library file check's unit tests edit their files, and the same
object with a run path (DT_RUNPATH, DT_RPATH) and a needed library.
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

# json_reader: record index (json_reader_fuzz.cpp) -> bodies.
RECORDS = {
    0: [  # VerifyPinRequest
        b'{"pin":"1234","osDialog":false,"timeout":30}',
        b'["1234",true,18446744073709551615]',
        b'{"pin":null,"extra":{"a":[1,2,{"b":null}]},"timeout":0}',
        b'{"pin":"12","pin":"34"}',
        b'{"timeout":18446744073709551616}',
        b'{"timeout":-1}',
        b'{"timeout":1.0}',
        b'\xef\xbb\xbf{}',
        b' \t\r\n{} ',
        b'{"pin":"\\ud83d\\ude00\\u0041"}',
        b'{"pin":"\\ud800"}',
        b'{"pin":"\xff"}',
        b'{"pin":"a\x01"}',
        b'[' * 130 + b']' * 130,
        b'{"pin":"1234"',
        b'{"pin":12@',
    ],
    1: [  # GetPinTryCounterRequest
        b'{"reference":"Global"}',
        b'{"reference":{"Local":null}}',
        b'{"reference":"global"}',
        b'{"reference":{"Local":1}}',
        b'["Local"]',
        b'[]',
    ],
    2: [b'{"pin":"1111","newPin":"2222","osDialog":true,"timeout":5}', b'[null,null,null,null]'],
    3: [
        b'{"pin":"1","puk":"2","resetOnly":true,"osDialog":false,"timeout":9,"reference":"IsEncrypt"}',
        b'[null,null,null,null,null,{"IsSign":null}]',
    ],
    4: [
        b'{"algorithm":"sha256","data":"AAEC","pin":"1234","id":"c","txId":"t","language":"fr"}',
        b'{"algorithm":"sha256"}',
        b'{"algorithm":null,"data":"x"}',
        b'[null,"sha1","ZGF0YQ==",false,1,"id","tx","nl"]',
    ],
    5: [b'{"algorithm":"sha256","hash":"aGFzaA==","signedHash":"c2ln","timeout":1}'],
    6: [b'{"algorithm":"sha512","data":"AAEC","osDialog":true}', b'{"data":true}'],
    7: [b'{"data":"plain text"}', b'{"data":null}', b'{}', b'"data"'],
    8: [b'{"data":"AAECAwQ="}', b'[null]'],
    9: [b'{"sub":"page","iss":"ds","exp":1700000000,"aud":"x"}', b'{"sub":"s","iss":"i"}', b'["s","i",0]'],
    10: [b'{"timeout":30,"x":1}', b'{"timeout":-2147483648}', b'[null]', b'{"timeout":2147483648}'],  # OpenSessionRequest
    11: [b'{"feature":0,"command":" 01 "}', b'["s",-7,null]', b'{"feature":1.0}'],  # CcidRequest
    12: [b'{"tx":["00A4","","80CA"]}', b'[null,[]]', b'{"tx":["a",null]}'],  # CommandsRequest
    13: [b'{"apdu":{"cla":"","Cla":"x","ins":"A4"}}', b'["s",[null,"A4",null,null,null,"00"]]',
         b'{"apdu":{"cla":0}}'],  # ApduRequest
    14: [b'{"sessionId":"s","apdu":[{},{"ins":"A4"},["00",null,null,null,"A0",null]]}', b'{"apdu":[null]}',
         b'{"apdu":[{"x":' + b'[' * 130 + b']' * 130 + b'}]}'],  # ApdusRequest
    15: [b'{"sessionId":" s1 "}', b'["s1"]'],  # CloseSessionRequest
}

BASE64 = [b"", b"f", b"fo", b"foo", b"Zm9v", b"Zm9vYg==", b"Zm9vYmE=", b"Zm9vYg", b"Zm9vYh==",
          b"-_-_", b"+/+/", b"Zm9v\n", b"\x00\xff\xfe", b"Zm9vYmFy"]

URLS = [
    b"https://example.com", b"http://localhost:8080/a/../b/./c?q=1#f", b"wss://user:pa%20ss@[::1]:443/",
    b"ws://0x7f.1/", b"http://192.168.0.1:80", b"https://xn--bcher-kva.example/", b"https://B\xc3\xbccher.example",
    b"HTTPS://EXAMPLE.COM:0443", b"ftp://example.com", b"//example.com", b"http://[1:2:3:4:5:6:7:8]:65535",
    b"http://exa mple.com", b"http://example.com:65536", b"https://%41.com", b"http:\\\\example.com\\path",
]
HOSTS = [b"example.com", b"[::ffff:1.2.3.4]", b"0x100.0.0.1", b"1.2.3", b"EXAMPLE.com.", b"%zz", b"a..b",
         b"\xe2\x98\x83.net", b"[::1", b"4294967296"]

PATH_QUERY = {
    0: [b"abc%20def", b"%41%4a%4A%zz%", b"%C3%A9%FF+x", b"plain", b"%"],
    1: [b"a=1&b=2&&c", b"=x&y=&%3D=%26", b"a+b=c+d", b"&&&", b"k=v=w"],
    2: [b"bulk=true", b"bulk=false&bulk=true", b"bulk=yes", b"filter=a&filter=b&x=1",
        b"excluded=hello,pad&cardInserted=true", b"cardInserted=TRUE", b"excluded=a&excluded=b"],
    3: [b"\x00abc/\x01A0", b"\x02id%20x", b"\x00a/\x00b", b"\x03x", b"", b"\x00%C3%A9/\x01%FF/\x02x"],
}

# page_path: the pieces, plain names and file names of the unit tests.
PAGE_PATHS = [
    b"in", b"a/b", b"a\\b", b"..x", b".ssh", b"a/.git/config", b"x..y", b"a b", b"a\nb", b"", b".", b"..",
    b"a/../b", b"a\\..\\b", b"/etc/x", b"\\\\server\\share", b"a//b", b"a/", b"C:x", b"C:\\x",
    b"file.txt:stream", b"a\x00b", b"a\xffb/c", b"report.pdf", b"eidcard_12.json", b"...", b"\xc3\xa9 \xc3\xa9t\xc3\xa9",
    b"tab\there", b"del\x7f", b"../../x.txt", b"C:\\Windows\\x.txt", b"CON", b"con.txt", b"Lpt9.tar.gz", b"COM0",
    b"COM10", b"console", b"name. . ", b" a b ", b"a\tb\x1f", b"a\xc2\x80b\xc2\x9fc\xc2\xa0", b"q?<>*|\"",
    b"a" * 300, b"x" + b"\xc3\xa9" * 130,
]


def form(parts, boundary=b"XyZ"):
    """A multipart/form-data body of (name, value) text parts and (name, filename, content) file parts."""
    body = b""
    for part in parts:
        if len(part) == 2:
            body += b"--" + boundary + b'\r\nContent-Disposition: form-data; name="' + part[0] + b'"\r\n\r\n' + part[1]
        else:
            body += (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="' + part[0] + b'"; filename="' +
                     part[1] + b'"\r\nContent-Type: text/plain\r\n\r\n' + part[2])
        body += b"\r\n"
    return b"multipart/form-data; boundary=" + boundary + b"\n" + body + b"--" + boundary + b"--\r\n"


# filex_form: the download forms of the file-exchange tests.
FILE = (b"file", b"a.txt", b"content")
FORMS = [
    form([(b"entity", b"e"), (b"type", b"new"), FILE]),
    form([(b"entity", b"e"), (b"type", b"home"), (b"relPath", b"in"), FILE]),
    form([(b"entity", b"e"), (b"type", b"home"), (b"relPath", b" in,.ssh, ,a/b,..,CON "), FILE]),
    form([(b"entity", b"e"), (b"type", b"home"), (b"fileName", b".bashrc"), FILE]),
    form([(b"entity", b"e"), (b"type", b"t"), (b"notifyOnCompletion", b"true"), (b"timeout", b"+30"),
          (b"implicitCreationType", b"false"), (b"file", b"r.txt", b"r")]),
    form([(b" entity ", b"e"), (b"other", b"x"), (b"file", b"../../x.txt", b"1"), (b"file", b"b.txt", b"2\r\n--X")]),
    form([(b"entity", b"\xff"), FILE]),
    form([(b"file", b"CON", b"x")]),
    form([(b"type", b"t" * 300), FILE]),
    b"multipart/form-data; boundary=XyZ\n--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--\r\n",
    b"multipart/form-data; boundary=XyZ\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ncut",
]


def tiny_library(folder, extra=()):
    """A shared object of this machine that exports C_GetFunctionList, as small as the linker makes it."""
    source = folder / "tiny.c"
    source.write_text("void *C_GetFunctionList(void) { return 0; }\n"
                      "__attribute__((visibility(\"hidden\"))) void *C_Hidden(void) { return 0; }\n"
                      "__attribute__((weak)) void *C_Weak(void) { return C_Hidden(); }\n")
    out = folder / "tiny.so"
    subprocess.run(["cc", "-shared", "-nostdlib", "-s", "-fno-asynchronous-unwind-tables", "-Wl,-z,noseparate-code",
                    "-Wl,-z,max-page-size=16", "-Wl,-z,norelro", "-Wl,--hash-style=gnu", "-Wl,--build-id=none",
                    "-o", str(out), str(source), *extra], check=True)
    return out.read_bytes()


def library_images():
    with tempfile.TemporaryDirectory() as folder:
        lib = tiny_library(pathlib.Path(folder))
        run_path = "-Wl,-rpath,$ORIGIN/../lib:/opt/vendor/lib::${ORIGIN}"
        with_runpath = tiny_library(pathlib.Path(folder), ["-Wl,--enable-new-dtags", run_path, "-Wl,--no-as-needed",
                                                           "-lc"])
        with_rpath = tiny_library(pathlib.Path(folder), ["-Wl,--disable-new-dtags", "-Wl,-rpath,/opt/$LIB"])
    # ELF64 header fields: e_type at 16, e_machine at 18, e_shoff at 40, e_shnum at 60.
    def edited(offset, fmt, value):
        b = bytearray(lib)
        struct.pack_into("<" + fmt, b, offset, value)
        return bytes(b)
    return [
        lib,
        lib.replace(b"C_GetFunctionList", b"C_GetFunctionLisX"),
        edited(18, "H", struct.unpack_from("<H", lib, 18)[0] ^ 0x40),
        edited(4, "B", 1),  # ELFCLASS32
        edited(16, "H", 2),  # ET_EXEC
        edited(40, "Q", 2**64 - 9),
        edited(60, "H", 0xFFFF),
        lib[:512],
        lib[:63],
        with_runpath,
        with_rpath,
        with_runpath.replace(b"/opt/vendor/lib", b"/opt/vendor/li\xff"),
        with_runpath[:len(with_runpath) * 3 // 4],
    ]


# x11_server: the stream an X server sends to the clipboard backend (little
# endian, as the backend's libxcb asks on this machine), answering in order
# the requests the backend makes: CreateWindow, seven InternAtom (CLIPBOARD,
# UTF8_STRING, TARGETS, TIMESTAMP, INCR, VRK_SELECTION, VRK_TIMESTAMP), then
# per read GetSelectionOwner, DeleteProperty, ConvertSelection, GetProperty
# (and one GetProperty per piece of an incremental transfer); the take-over
# is ChangeProperty, SetSelectionOwner, GetSelectionOwner.
X_WINDOW = 0x00400000  # the backend's window: the first id libxcb makes of the base below
(X_CLIPBOARD, X_UTF8, X_TARGETS, X_TIMESTAMP, X_INCR, X_SELECTION, X_STAMP) = range(300, 307)


def x_setup(screens=1, depths=0):
    body = struct.pack("<IIIIHHBBBBBBBB4x", 1, 0x00400000, 0x001FFFFF, 256, 4, 0xFFFF, screens, 1, 0, 0, 32, 32, 8, 255)
    body += b"fuzz"
    body += struct.pack("<BBB5x", 24, 32, 32)  # one pixmap format
    for _ in range(screens):
        body += struct.pack("<IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xFFFFFF, 0, 0, 640, 480, 100, 100, 1, 1, 0x21, 0, 0, 24, depths)
        for _ in range(depths):
            body += struct.pack("<BxH4x", 24, 1) + struct.pack("<IBBHIII4x", 0x21, 4, 8, 256, 0xFF0000, 0xFF00, 0xFF)
    return struct.pack("<BxHHH", 1, 11, 0, len(body) // 4) + body


def x_reply(seq, detail=0, rest=b"", extra=b"", words=None):
    if words is None:
        words = (len(extra) + 3) // 4
    head = struct.pack("<BBHI", 1, detail, seq & 0xFFFF, words) + rest
    return head.ljust(32, b"\0") + extra.ljust(4 * ((len(extra) + 3) // 4), b"\0")


def x_event(code, seq, body):
    return (struct.pack("<BxH", code, seq & 0xFFFF) + body).ljust(32, b"\0")


def x_property(seq, type_, fmt, value, claimed=None):
    count = len(value) // max(fmt // 8, 1) if claimed is None else claimed
    return x_reply(seq, fmt, struct.pack("<III", type_, 0, count), value)


class XStream:
    def __init__(self, setup=None):
        self.out = setup if setup is not None else x_setup()
        self.seq = 1  # CreateWindow
        for atom in range(300, 307):
            self.seq += 1
            self.out += x_reply(self.seq, rest=struct.pack("<I", atom))

    def convert(self, owner=0x500000):
        self.seq += 1
        self.out += x_reply(self.seq, rest=struct.pack("<I", owner))
        if owner in (0, X_WINDOW):
            return self
        self.seq += 2  # DeleteProperty, ConvertSelection
        self.out += x_event(31, self.seq, struct.pack("<IIIII", 1000, X_WINDOW, X_CLIPBOARD, X_UTF8, X_SELECTION))
        return self

    def get(self, reply_of_seq):
        self.seq += 1
        self.out += reply_of_seq(self.seq)
        return self

    def notify(self, atom):
        self.out += x_event(28, self.seq, struct.pack("<IIIB", X_WINDOW, atom, 1000, 0))
        return self

    def plain(self, text):
        return self.convert().get(lambda q: x_property(q, X_UTF8, 8, text))

    def increments(self, pieces):
        self.convert().get(lambda q: x_property(q, X_INCR, 32, struct.pack("<I", sum(map(len, pieces)))))
        for piece in list(pieces) + [b""]:
            self.notify(X_SELECTION).get(lambda q, p=piece: x_property(q, X_UTF8, 8, p))
        return self

    def take_over(self):
        self.seq += 1  # ChangeProperty
        self.notify(X_STAMP)
        self.seq += 2  # SetSelectionOwner, GetSelectionOwner
        self.out += x_reply(self.seq, rest=struct.pack("<I", X_WINDOW))
        for target in (X_TARGETS, X_UTF8, X_TIMESTAMP, 999):
            self.out += x_event(30, self.seq, struct.pack("<IIIIII", 0, X_WINDOW, 0x600000, X_CLIPBOARD, target, 400))
            self.seq += 1 if target == 999 else 2  # ChangeProperty, SendEvent
        return self


# The plan byte of an x11_server seed: the four calls, two bits each.
X_READ, X_SET = 0, 2


def x_plan(*steps):
    return bytes([sum(step << (2 * i) for i, step in enumerate((steps + (X_READ,) * 4)[:4]))])


def x11_server_seeds():
    read = x_plan(X_READ)
    seeds = [
        XStream().plain(b"hello").out,
        XStream().plain("café".encode()).increments([b"abc", b"def"]).out,
        XStream().increments([b"x" * 1000, b"y" * 1000]).out,
        XStream().convert(0).plain(b"").out,
        XStream(x_setup(screens=2, depths=1)).plain(b"two screens").out,
        # A value that claims more bytes than the reply carries.
        XStream().convert().get(lambda q: x_property(q, X_UTF8, 8, b"abcd", claimed=1000000)).out,
        XStream().convert().get(lambda q: x_property(q, X_INCR, 32, struct.pack("<I", 2))).notify(X_SELECTION)
        .get(lambda q: x_property(q, X_UTF8, 8, b"ab", claimed=70000)).out,
        # A header announcing a gigabyte.
        XStream().convert().get(lambda q: x_reply(q, 8, struct.pack("<III", X_UTF8, 0, 4), b"abcd", words=1 << 28)).out,
        # An error instead of a reply, and a failed set-up.
        XStream().out + struct.pack("<BBHI", 0, 10, 9, 0).ljust(32, b"\0"),
        struct.pack("<BBHHH", 0, 6, 11, 0, 2) + b"denied\0\0",
    ]
    # The take-over first: the requests of other programs are served, and a
    # read answers the text served.
    return [read + s for s in seeds] + [
        x_plan(X_SET, X_READ, X_SET, X_READ) + XStream().take_over().convert(X_WINDOW).out,
        x_plan(X_SET, X_READ) + XStream().take_over().plain(b"after").out,
    ]


def write(target, items):
    folder = ROOT / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for i, data in enumerate(items):
        (folder / f"seed-{i:03d}").write_bytes(data)


def main():
    write("json_reader", [bytes([idx]) + body for idx, bodies in RECORDS.items() for body in bodies])
    write("base64", BASE64)
    write("url", [b"\x00" + u for u in URLS] + [b"\x01" + h for h in HOSTS])
    write("path_query", [bytes([idx]) + t for idx, texts in PATH_QUERY.items() for t in texts])
    write("page_path", PAGE_PATHS)
    write("filex_form", FORMS)
    write("library_image", library_images())
    write("x11_server", x11_server_seeds())
    if len(sys.argv) > 1:
        folder = ROOT / "card_reply"
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run([sys.argv[1], str(folder)], check=True)
        # Two hand-made edge cases: a declared field with the wrong wire type,
        # and an unknown group.
        (folder / "edge-wire-type").write_bytes(b"\x00\x0d\x01\x02\x03\x04")
        (folder / "edge-group").write_bytes(b"\x00\xfb\x0f\x08\x01\xfc\x0f")


if __name__ == "__main__":
    main()
