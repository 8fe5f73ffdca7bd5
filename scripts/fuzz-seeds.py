#!/usr/bin/env python3
"""Writes the committed seed corpora of the fuzz targets (small inputs taken
from the unit tests' fixtures) and the JSON dictionary. Run from the tree's
root; it rewrites the seed files it owns and leaves other files alone."""
import gzip
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def put(rel_dir, seeds):
    d = os.path.join(ROOT, rel_dir)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


# ---- JSON values and request bodies ----
JSON = {
    "object": '{"zeta":1,"alpha":[],"mid":{}}',
    "nested": '[[[]],{},"x"]',
    "escapes": r'"\"\\/\n\r\t\b\f\u003ca\u0026\u2028\u2029"',
    "surrogates": r'"\ud83d\ude00 \ud800 \udc00"',
    "numbers": "[0,-0,1e400,-12.5e-3,9223372036854775807,18446744073709551616,1E+2]",
    "literals": "[true,false,null]",
    "params": '{"start":16.9,"max":"many","b":1,"b":2,"o":{"z":[1,{"y":1e2}],"z":null},"t":true}',
    "raw-utf8": b'"a\xffz \xc3 \xe2\x82 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80"',
    "blanks-then-value": " \r\n\t 12 ",
    "two-values": '{"a":1} {"b":2}',
    "cut": '{"a":[1,2',
    "bad": '{"method" 1}',
}
put("internal/quillmora/kit/json_fuzz_corpus", JSON)

BODIES = {
    "state": '{"method":"QuillmoraState"}',
    "set-byte": '{"method":"QuillmoraSetByte","args":[16,"7f"]}',
    "run-tool": '{"method":"QuillmoraRunTool","args":["hex",{"start":0,"count":4}]}',
    "two-objects": '{"method":"QuillmoraState"} {"method":"QuillmoraUndo"}',
    "junk-after": '{"method":"QuillmoraState"}]]]garbage',
    "braces-in-strings": r'{"method":"QuillmoraState","x":"}]\"}"}',
    "case-folded": '{"METHOD":"QuillmoraState","Args":null}',
    "bad-args": '{"method":"QuillmoraState","args":{}}',
    "cut": '{"method":"QuillmoraState"',
    "syntax-error": '{"method" 1}',
    "number": "12 ",
    "string": '"x"',
}
# Byte 0 picks the piece size, byte 1 the filler run (0: none), bytes 2-3
# its place: each body as it is, and padded to end just past the limit.
body_seeds = {}
for name, text in BODIES.items():
    body_seeds[name] = b"\x04\x00\x00\x00" + text.encode()
    at = len(text) - 2
    body_seeds[name + "-padded"] = bytes([7, 0x11, at >> 8 & 0xFF, at & 0xFF]) + text.encode()
put("cmd/quillmora-vscode-riduro/body_fuzz_corpus", body_seeds)

# ---- Text helpers ----
put("internal/quillmora/kit/text_fuzz_corpus", {
    "int-prefixed": "0x1F", "negative": "-12", "bool": "true", "real": "1e10",
    "hex": "deadBEEF", "base64": "aGVsbG8=", "base64url": "aGVsbG8_-w", "fields": "  a\tb  c ",
    "fold": "Stra\xdfe", "quote": 'a"b\\c\x01\n',
})

# ---- Transforms: op index, argument length, argument, input ----
OPS = ["xor", "rot13", "atbash", "caesar", "vigenere.enc", "vigenere.dec", "inflate",
       "hex.encode", "hex.decode", "base64.encode", "base64.decode", "url.encode", "url.decode"]


def transform(op, arg, data):
    return bytes([OPS.index(op), len(arg)]) + arg + data


put("internal/quillmora/transforms/transforms_fuzz_corpus", {
    "xor": transform("xor", b"\x5a\xa5", b"secret data"),
    "rot13": transform("rot13", b"", b"Hello, World!"),
    "caesar": transform("caesar", b"3", b"attack at dawn"),
    "vigenere": transform("vigenere.enc", b"KEY", b"attack at dawn"),
    "inflate": transform("inflate", b"", zlib.compress(b"hello hello hello hello")),
    "inflate-raw": transform("inflate", b"", zlib.compress(b"abc" * 50)[2:-4]),
    "inflate-gzip": transform("inflate", b"", gzip.compress(b"gzip member", mtime=0)),
    "hex": transform("hex.decode", b"", b"48656c6c6f"),
    "base64": transform("base64.decode", b"", b"aGVsbG8gd29ybGQ="),
    "url": transform("url.decode", b"", b"a%20b+c%2Fd%zz"),
})

# ---- Signature scan: the heads of real formats ----
elf = (b"\x7fELF\x02\x01\x01" + b"\x00" * 9 + struct.pack("<HHIQQQIHHHHHH", 2, 0x3E, 1, 0x401000, 64, 0,
                                                          0, 64, 56, 0, 64, 0, 0))
png = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
png += struct.pack(">I", zlib.crc32(png[12:29]))
zipped = (b"PK\x03\x04\x14\x00\x00\x00\x00\x00" + b"\x00" * 16 + b"\x01\x00\x00\x00" + b"a" +
          b"PK\x05\x06" + b"\x00" * 18)
put("internal/quillmora/rodizova/scan_fuzz_corpus", {
    "elf": elf,
    "png": png,
    "gzip": gzip.compress(b"member", mtime=0),
    "zip": zipped,
    "pdf": b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n",
    "mixed": b"junk" + png + b"\x00" * 7 + b"%PDF-1.7" + elf[:20],
})

# ---- Matcher: count, start, then (length, picks) per pattern, then text ----
put("internal/quillmora/rodizova/match_fuzz_corpus", {
    "overlapping": bytes([2, 0, 2, 6, 7, 3, 6, 7, 6]) + bytes([6, 7, 6, 7, 6, 7, 0x99, 6, 7]),
    "zeros": bytes([1, 0, 3, 0, 0, 0]) + bytes(40),
    "many": bytes([15, 5]) + bytes(b % 8 for b in range(60)) + bytes(range(64)),
})

# ---- Patch scripts ----
put("internal/quillmora/patch/script_fuzz_corpus", {
    "mixed": "# comment\n\n  SET 0x10 De aD\r\n// also a comment\nfill 0 4 # not a comment\n\t \nXoR 1 2 KeY",
    "copy": "copy 0 16 32\ncopy 0x20 8 0\n",
    "bad": "set 5000 ff\nfill -1 2 00\nxor 0 4\n",
})

# ---- Regular-expression subjects ----
put("internal/quillmora/regex/regex_fuzz_corpus", {
    "ascii": "The quick brown fox 0x1000 error: file",
    "utf8": "caf\xe9 \u2028 \U0001F600".encode("utf-8"),
    "invalid": b"a\xffb\xc3(\xed\xa0\x80z\xf4\x90\x80\x80",
})

# ---- Key scan: mode byte (0 raw, 1 PEM-wrapped, 2 behind a SEQUENCE
# header, 3 PEM around raw), type byte (index into the target's PEM types),
# then the bytes ----
import base64
ED25519_SPKI = bytes.fromhex("302a300506032b6570032100") + bytes(range(32))
RSA512_SPKI_BODY = (bytes.fromhex("0d06092a864886f70d0101010500034b003048024100") + bytes([0xc1] * 64)
                    + bytes.fromhex("0203010001"))
def pem(kind, der):
    b64 = base64.b64encode(der).decode()
    lines = "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
    return f"-----BEGIN {kind}-----\n{lines}\n-----END {kind}-----\n".encode()
put("internal/quillmora/analysis/keys_fuzz_corpus", {
    "pem-raw": bytes([0, 0]) + b"noise\n" + pem("PUBLIC KEY", ED25519_SPKI),
    "pem-wrapped": bytes([1, 4]) + ED25519_SPKI,
    "der-candidate": bytes([0x12, 0]) + RSA512_SPKI_BODY,
    "ssh-line": bytes([0, 0]) + b"x\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me@host\r\n",
    "markers": bytes([0, 0]) + b"openssh-key-v1\x00" + bytes.fromhex("060a2a864886f70d010c0103"),
    "armor": bytes([1, 7]) + bytes(range(40)),
    "unclosed": bytes([3, 0]) + b"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n" * 8,
})

# ---- Structure parsers: small pictures of each detected format ----
def png_chunk(kind, data, declared=None):
    n = len(data) if declared is None else declared
    return struct.pack(">I", n) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


PNG_SIG = b"\x89PNG\r\n\x1a\n"
IHDR = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
GIF_HEAD = b"GIF89a" + struct.pack("<HHBBB", 2, 2, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
GIF_GCE = b"\x21\xf9\x04\x00\x00\x00\x00\x00"
GIF_IMAGE = b"\x2c" + struct.pack("<HHHHB", 0, 0, 2, 2, 0) + b"\x02\x02\x44\x01\x00"


def bmp(dib, size=58, pixel_offset=54):
    head = b"BM" + struct.pack("<IHHI", size, 0, 0, pixel_offset)
    info = struct.pack("<IiiHHIIiiII", dib, 1, -1, 1, 24, 0, 4, 2835, 2835, 0, 0)
    return (head + info)[:size].ljust(size, b"\x00")


put("internal/quillmora/parsers/detect_fuzz_corpus", {
    "png": PNG_SIG + png_chunk(b"IHDR", IHDR) + png_chunk(b"IDAT", zlib.compress(b"\x00" * 14))
           + png_chunk(b"IEND", b""),
    "png-past-end": PNG_SIG + png_chunk(b"IHDR", IHDR) + png_chunk(b"IDAT", b"ab", declared=4096),
    "jpeg-scan": b"\xff\xd8\xff\xe0\x00\x04ab\xff\xdb\x00\x03q\xff\xdd\x00\x04\x00\x01"
                 b"\xff\xda\x00\x02\x11\xff\x00\x22\xff\xd0\x33\xff\xd9",
    "jpeg-lengths": b"\xff\xd8\xff\x00\xff\xfe\x00\x01",
    "gif": GIF_HEAD + GIF_GCE + b"\x21\xfe\x03abc\x00" + GIF_IMAGE + b"\x3b",
    "gif-local-table": GIF_HEAD + b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0x81) + b"\x00" * 12
                       + b"\x02\x01\x44\x00",
    "bmp-info": bmp(40),
    "bmp-core": b"BM" + struct.pack("<IHHIIHHHH", 30, 0, 0, 26, 12, 1, 1, 1, 24) + b"\x00\x00\x00\x00",
    "bmp-v5": bmp(124, size=140, pixel_offset=138),
})

# ---- The JSON dictionary (libFuzzer format) ----
words = ['"{"', '"}"', '"["', '"]"', '":"', '","', '"\\""', '"\\\\"', '"\\\\u"', '"\\\\ud800"',
         '"\\\\udc00"', '"true"', '"false"', '"null"', '"-"', '"0"', '"1e"', '"E+"', '"."',
         '"\\"method\\""', '"\\"args\\""', '"\\"QuillmoraState\\""', '"\\"QuillmoraRunTool\\""',
         '" "', '"\\x0d\\x0a"', '"\\x09"']
with open(os.path.join(ROOT, "internal/quillmora/kit/json_fuzz.dict"), "w") as f:
    f.write("# JSON tokens, and the request members the server reads.\n")
    for i, w in enumerate(words):
        f.write(f"kw{i}={w}\n")
