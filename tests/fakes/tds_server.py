#!/usr/bin/env python3
"""A small TDS 7.4 server for the SQL Server backend's tests.

It speaks the protocol, not the SQL: pre-login, TLS carried in pre-login
packets and then directly on the socket, LOGIN7, SQL batches, RPC calls to
sp_executesql and attention. Answers come from a JSON script of rules:

  {"user": "sa", "password": "...", "databases": ["master", "shop"],
   "default_database": "master", "encryption": true,
   "rules": [{"sql": "SELECT 1 AS a", "results": [...], "delay": 0}]}

A rule matches a batch text, or the statement of an sp_executesql call,
exactly ("sql") or by its beginning ("prefix"). Its results are, in order:
{"columns": [...], "rows": [[...]]}, {"count": n} or {"error": "text",
"number": n}. "USE [name];" is answered from "databases". Every request is
appended to the log file as a JSON line.

Usage: tds_server.py --cert C --key K --script S --log L; prints "PORT n".
"""

import argparse
import datetime
import decimal
import json
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import traceback
import uuid

PKT_BATCH, PKT_RESPONSE, PKT_RPC, PKT_ATTENTION, PKT_LOGIN7, PKT_PRELOGIN = 0x01, 0x04, 0x03, 0x06, 0x10, 0x12
DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x1, 0x2, 0x10, 0x20
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])  # Latin1_General, code page 1252
PACKET_SIZE = 4096
LOG_LOCK = threading.Lock()


def ucs2(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    return bytes([len(s)]) + ucs2(s)


def us_varchar(s):
    return struct.pack("<H", len(s)) + ucs2(s)


# ---- tokens ---------------------------------------------------------------

def envchange(kind, new, old=""):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return b"\xe3" + struct.pack("<H", len(body)) + body


def message(token, number, cls, text, state=1):
    body = struct.pack("<iBB", number, state, cls) + us_varchar(text) + b_varchar("fake") + b_varchar("") + \
        struct.pack("<i", 1)
    return bytes([token]) + struct.pack("<H", len(body)) + body


def done(status, count=0, token=0xFD):
    return bytes([token]) + struct.pack("<HHQ", status, 0xC1, count)


def loginack():
    body = b"\x01" + bytes([0x74, 0x00, 0x00, 0x04]) + b_varchar("Fake SQL Server") + bytes([16, 0, 0, 1])
    return b"\xad" + struct.pack("<H", len(body)) + body


# ---- column types -----------------------------------------------------------

DAYS_0001_TO_1900 = (datetime.date(1900, 1, 1) - datetime.date(1, 1, 1)).days


def time_bytes(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def parse_time(text, scale):
    """'13:45:07.1234567' -> units of 10**-scale seconds since midnight."""
    hms, _, frac = text.partition(".")
    h, m, s = (int(x) for x in hms.split(":"))
    frac = (frac + "0000000")[:7]
    units = (h * 3600 + m * 60 + s) * 10**7 + int(frac)
    return units // 10 ** (7 - scale)


def parse_date(text):
    return datetime.date.fromisoformat(text)


def encode_column(col):
    """TYPE_INFO for a column description."""
    t = col["type"]
    size = col.get("size")
    if t == "int4":
        return b"\x38"
    if t == "intn":
        return bytes([0x26, size])
    if t == "bitn":
        return bytes([0x68, 1])
    if t == "fltn":
        return bytes([0x6D, size])
    if t == "moneyn":
        return bytes([0x6E, size])
    if t in ("decimaln", "numericn"):
        return bytes([0x6A if t == "decimaln" else 0x6C, 17, col["precision"], col["scale"]])
    if t == "datetimen":
        return bytes([0x6F, size])
    if t == "daten":
        return b"\x28"
    if t in ("timen", "datetime2n", "datetimeoffsetn"):
        return bytes([{"timen": 0x29, "datetime2n": 0x2A, "datetimeoffsetn": 0x2B}[t], col.get("scale", 7)])
    if t == "guid":
        return bytes([0x24, 16])
    if t in ("nvarchar", "nchar"):
        return bytes([0xE7 if t == "nvarchar" else 0xEF]) + struct.pack("<H", size or 8000) + COLLATION
    if t in ("bigvarchar", "bigchar"):
        return bytes([0xA7 if t == "bigvarchar" else 0xAF]) + struct.pack("<H", size or 8000) + COLLATION
    if t in ("bigvarbinary", "bigbinary"):
        return bytes([0xA5 if t == "bigvarbinary" else 0xAD]) + struct.pack("<H", size or 8000)
    raise ValueError("unknown column type " + t)


def encode_value(col, v):
    t = col["type"]
    size = col.get("size")
    if t in ("nvarchar", "nchar", "bigvarchar", "bigchar", "bigvarbinary", "bigbinary"):
        if v is None:
            return b"\xff\xff"
        if t in ("nvarchar", "nchar"):
            data = ucs2(v)
        elif t in ("bigvarchar", "bigchar"):
            data = v.encode("cp1252")
        else:
            data = bytes.fromhex(v)
        return struct.pack("<H", len(data)) + data
    if t == "int4":
        return struct.pack("<i", v)
    if v is None:
        return b"\x00"
    if t == "intn":
        fmt = {1: "<B", 2: "<h", 4: "<i", 8: "<q"}[size]
        return bytes([size]) + struct.pack(fmt, v)
    if t == "bitn":
        return b"\x01" + bytes([1 if v else 0])
    if t == "fltn":
        return bytes([size]) + struct.pack("<f" if size == 4 else "<d", float(v))
    if t == "moneyn":
        units = int(decimal.Decimal(str(v)) * 10000)
        if size == 4:
            return b"\x04" + struct.pack("<i", units)
        return b"\x08" + struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
    if t in ("decimaln", "numericn"):
        d = decimal.Decimal(v)
        units = int(d.scaleb(col["scale"]))
        return bytes([17, 1 if units >= 0 else 0]) + abs(units).to_bytes(16, "little")
    if t == "datetimen":
        day_text, _, time_text = v.partition(" ")
        days = (parse_date(day_text) - datetime.date(1900, 1, 1)).days
        if size == 4:
            h, m = (int(x) for x in time_text.split(":")[:2])
            return b"\x04" + struct.pack("<HH", days, h * 60 + m)
        ticks = parse_time(time_text, 7) * 300 // 10**7
        return b"\x08" + struct.pack("<iI", days, ticks)
    if t == "daten":
        days = (parse_date(v) - datetime.date(1, 1, 1)).days
        return b"\x03" + days.to_bytes(3, "little")
    if t in ("timen", "datetime2n", "datetimeoffsetn"):
        scale = col.get("scale", 7)
        n = time_bytes(scale)
        offset = 0
        if t == "timen":
            return bytes([n]) + parse_time(v, scale).to_bytes(n, "little")
        if t == "datetimeoffsetn":
            v, _, off = v.rpartition(" ")
            sign = -1 if off[0] == "-" else 1
            offset = sign * (int(off[1:3]) * 60 + int(off[4:6]))
        day_text, _, time_text = v.partition(" ")
        per_day = 86400 * 10**scale
        # datetimeoffset travels as UTC plus the offset
        total = (parse_date(day_text) - datetime.date(1, 1, 1)).days * per_day + parse_time(time_text, scale)
        days, units = divmod(total - offset * 60 * 10**scale, per_day)
        body = units.to_bytes(n, "little") + days.to_bytes(3, "little")
        if t == "datetimeoffsetn":
            body += struct.pack("<h", offset)
        return bytes([len(body)]) + body
    if t == "guid":
        return b"\x10" + uuid.UUID(v).bytes_le
    raise ValueError("unknown column type " + t)


def result_tokens(item):
    out = b"\x81" + struct.pack("<H", len(item["columns"]))
    for col in item["columns"]:
        flags = 0x0001 if col["type"] != "int4" else 0
        out += struct.pack("<IH", 0, flags) + encode_column(col) + b_varchar(col["name"])
    for row in item["rows"]:
        out += b"\xd1" + b"".join(encode_value(c, v) for c, v in zip(item["columns"], row))
    return out


# ---- requests ---------------------------------------------------------------

def skip_all_headers(payload):
    total = struct.unpack_from("<I", payload, 0)[0]
    return payload[total:]


def read_type_and_value(p, i):
    """One RPC parameter's TYPE_INFO and value; returns (type name, value, next index)."""
    t = p[i]
    i += 1
    if t in (0xE7, 0xA7, 0xEF, 0xAF):
        maxlen = struct.unpack_from("<H", p, i)[0]
        i += 2 + 5
        wide = t in (0xE7, 0xEF)
        name = {0xE7: "nvarchar", 0xA7: "varchar", 0xEF: "nchar", 0xAF: "char"}[t]
        if maxlen == 0xFFFF:  # PLP
            total = struct.unpack_from("<Q", p, i)[0]
            i += 8
            if total == 0xFFFFFFFFFFFFFFFF:
                return name + "(max)", None, i
            data = b""
            while True:
                n = struct.unpack_from("<I", p, i)[0]
                i += 4
                if n == 0:
                    break
                data += p[i:i + n]
                i += n
            return name + "(max)", data.decode("utf-16-le" if wide else "cp1252"), i
        n = struct.unpack_from("<H", p, i)[0]
        i += 2
        if n == 0xFFFF:
            return name, None, i
        data = p[i:i + n]
        return name, data.decode("utf-16-le" if wide else "cp1252"), i + n
    if t in (0x63, 0x23):
        i += 4 + 5
        n = struct.unpack_from("<i", p, i)[0]
        i += 4
        if n < 0:
            return "ntext", None, i
        data = p[i:i + n]
        return ("ntext" if t == 0x63 else "text"), data.decode("utf-16-le" if t == 0x63 else "cp1252"), i + n
    if t == 0x26:
        i += 1
        n = p[i]
        i += 1
        return "intn", (int.from_bytes(p[i:i + n], "little", signed=True) if n else None), i + n
    raise ValueError("parameter type 0x%02x" % t)


def parse_rpc(payload):
    p = skip_all_headers(payload)
    n = struct.unpack_from("<H", p, 0)[0]
    i = 2
    if n == 0xFFFF:
        proc_id = struct.unpack_from("<H", p, i)[0]
        proc = {10: "sp_executesql"}.get(proc_id, "proc#%d" % proc_id)
        i += 2
    else:
        proc = p[i:i + 2 * n].decode("utf-16-le")
        i += 2 * n
    i += 2  # option flags
    params = []
    while i < len(p):
        ln = p[i]
        name = p[i + 1:i + 1 + 2 * ln].decode("utf-16-le")
        i += 1 + 2 * ln + 1  # name, status flags
        type_name, value, i = read_type_and_value(p, i)
        params.append({"name": name, "type": type_name, "value": value})
    return proc, params


def parse_login7(p):
    def field(k):
        off, n = struct.unpack_from("<HH", p, 36 + 4 * k)
        return p[off:off + 2 * n]
    user = field(1).decode("utf-16-le")
    raw = field(2)
    password = bytes((((b ^ 0xA5) & 0x0F) << 4) | ((b ^ 0xA5) >> 4) for b in raw).decode("utf-16-le")
    database = field(8).decode("utf-16-le")
    version = struct.unpack_from("<I", p, 4)[0]
    return user, password, database, version


# ---- connection -------------------------------------------------------------

class Connection(socketserver.BaseRequestHandler):
    def setup(self):
        self.sock = self.request
        self.tls = None
        self.inbuf = b""
        self.script = self.server.script
        self.database = self.script.get("default_database", "master")

    # raw or TLS byte stream
    def recv_some(self):
        if self.tls is None:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            return data
        obj, inc, _ = self.tls
        while True:
            try:
                return obj.read(65536)
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                if not data:
                    raise EOFError
                inc.write(data)

    def send_bytes(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        obj, _, out = self.tls
        obj.write(data)
        self.sock.sendall(out.read())

    def read_exact(self, n):
        while len(self.inbuf) < n:
            self.inbuf += self.recv_some()
        data, self.inbuf = self.inbuf[:n], self.inbuf[n:]
        return data

    def read_packet(self):
        header = self.read_exact(8)
        kind, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        return kind, status, self.read_exact(length - 8)

    def read_message(self):
        kind, status, payload = self.read_packet()
        while not status & 0x01:
            _, status, more = self.read_packet()
            payload += more
        return kind, payload

    def send_message(self, kind, payload):
        chunk = PACKET_SIZE - 8
        pieces = [payload[i:i + chunk] for i in range(0, len(payload), chunk)] or [b""]
        out = b""
        for n, piece in enumerate(pieces):
            last = n == len(pieces) - 1
            out += struct.pack(">BBHHBB", kind, 1 if last else 0, len(piece) + 8, 0, (n + 1) & 0xFF, 0) + piece
        self.send_bytes(out)

    def log(self, entry):
        with LOG_LOCK, open(self.server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    # phases
    def prelogin(self):
        kind, payload = self.read_message()
        assert kind == PKT_PRELOGIN, kind
        enc = 0x01 if self.script.get("encryption", True) else 0x02
        options = [(0x00, bytes([16, 0, 0, 0, 0, 0])), (0x01, bytes([enc])), (0x02, b"\x00"), (0x03, b""),
                   (0x04, b"\x00")]
        head_len = 5 * len(options) + 1
        head, body = b"", b""
        for token, data in options:
            head += struct.pack(">BHH", token, head_len + len(body), len(data))
            body += data
        self.send_message(PKT_RESPONSE, head + b"\xff" + body)
        return enc == 0x01

    def handshake(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # TDS 7.x servers speak TLS 1.2; FreeTDS does not flush the last
        # flight of a TLS 1.3 handshake inside pre-login packets.
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.num_tickets = 0  # nothing may follow the handshake inside pre-login packets
        ctx.load_cert_chain(self.server.cert, self.server.key)
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(inc, out, server_side=True)
        while True:
            try:
                obj.do_handshake()
                finished = True
            except ssl.SSLWantReadError:
                finished = False
            data = out.read()
            if data:
                self.send_message(PKT_PRELOGIN, data)
            if finished:
                break
            # The client wraps its handshake records in pre-login packets, but
            # may send its last flight as bare TLS records.
            first = self.read_exact(1)
            if first[0] == PKT_PRELOGIN:
                self.inbuf = first + self.inbuf
                _, payload = self.read_message()
                inc.write(payload)
            else:
                rest = self.read_exact(4)
                inc.write(first + rest + self.read_exact(struct.unpack(">H", rest[2:4])[0]))
        inc.write(self.inbuf)  # records that arrived after the handshake
        self.inbuf = b""
        self.tls = (obj, inc, out)

    def login(self):
        kind, payload = self.read_message()
        assert kind == PKT_LOGIN7, kind
        user, password, database, version = parse_login7(payload)
        ok = user == self.script["user"] and password == self.script["password"]
        self.log({"kind": "login", "user": user, "database": database, "password_ok": ok,
                  "tds_version": "%08x" % version})
        if not ok:
            self.send_message(PKT_RESPONSE, message(0xAA, 18456, 14, "Login failed for user '%s'." % user) +
                              done(DONE_ERROR))
            return False
        if database:
            if database not in self.script.get("databases", []):
                self.send_message(PKT_RESPONSE, message(0xAA, 4060, 11, "Cannot open database \"%s\" requested by "
                                                        "the login. The login failed." % database) + done(DONE_ERROR))
                return False
            self.database = database
        tokens = envchange(1, self.database, "master") + envchange(2, "us_english") + \
            b"\xe3" + struct.pack("<H", 8) + b"\x07\x05" + COLLATION + b"\x00" + \
            envchange(4, str(PACKET_SIZE), str(PACKET_SIZE)) + loginack() + done(0)
        self.send_message(PKT_RESPONSE, tokens)
        return True

    def answer(self, sql, in_proc):
        """Tokens for one statement text, or None for an unknown statement."""
        if sql.startswith("USE [") and sql.endswith("];"):
            name = sql[5:-2].replace("]]", "]")
            if name not in self.script.get("databases", []):
                return [("error", message(0xAA, 911, 16, "Database '%s' does not exist. Make sure that the name is "
                                          "entered correctly." % name))], 0
            old, self.database = self.database, name
            return [("info", envchange(1, name, old) + message(0xAB, 5701, 0,
                                                               "Changed database context to '%s'." % name))], 0
        for rule in self.script["rules"]:
            if rule.get("sql") == sql or ("prefix" in rule and sql.startswith(rule["prefix"])):
                items = []
                for r in rule.get("results", []):
                    if "columns" in r:
                        items.append(("rows", result_tokens(r), len(r["rows"])))
                    elif "count" in r:
                        items.append(("count", b"", r["count"]))
                    else:
                        items.append(("error", message(0xAA, r.get("number", 50000), 16, r["error"])))
                return items, rule.get("delay", 0)
        return [("error", message(0xAA, 50000, 16, "fake server has no answer for: " + sql))], 0

    def respond(self, items, delay, in_proc):
        if delay and self.wait_for_attention(delay):
            self.send_message(PKT_RESPONSE, done(DONE_ATTN))
            return
        out = b""
        done_token = 0xFF if in_proc else 0xFD
        if not items:
            items = [("info", b"")]
        for n, item in enumerate(items):
            more = DONE_MORE if (n < len(items) - 1 or in_proc) else 0
            if item[0] == "rows":
                out += item[1] + done(more | DONE_COUNT, item[2], done_token)
            elif item[0] == "count":
                out += done(more | DONE_COUNT, item[2], done_token)
            elif item[0] == "error":
                out += item[1] + done(more | DONE_ERROR, 0, done_token)
            else:
                out += item[1] + done(more, 0, done_token)
        if in_proc:
            failed = any(i[0] == "error" for i in items)
            out += b"\x79" + struct.pack("<i", 0) + done(DONE_ERROR if failed else 0, 0, 0xFE)
        self.send_message(PKT_RESPONSE, out)

    def wait_for_attention(self, seconds):
        """True when the client sent attention within `seconds`."""
        deadline = threading.Event()
        timer = threading.Timer(seconds, deadline.set)
        timer.start()
        try:
            while not deadline.is_set():
                if not self.inbuf and self.tls and self.tls[0].pending() == 0:
                    ready, _, _ = select.select([self.sock], [], [], 0.05)
                    if not ready:
                        continue
                kind, _ = self.read_message()
                if kind == PKT_ATTENTION:
                    self.log({"kind": "attention"})
                    return True
            return False
        finally:
            timer.cancel()

    def handle(self):
        try:
            encrypted = self.prelogin()
            if not encrypted:
                return  # a client that requires encryption gives up here
            self.handshake()
            if not self.login():
                return
            while True:
                kind, payload = self.read_message()
                if kind == PKT_BATCH:
                    sql = skip_all_headers(payload).decode("utf-16-le")
                    self.log({"kind": "batch", "sql": sql, "database": self.database})
                    items, delay = self.answer(sql, False)
                    self.respond(items, delay, False)
                elif kind == PKT_RPC:
                    proc, params = parse_rpc(payload)
                    self.log({"kind": "rpc", "proc": proc, "params": params, "database": self.database})
                    stmt = next((p for p in params if p["name"] == "@stmt"), None)
                    if proc != "sp_executesql" or stmt is None or not stmt["type"].startswith("n"):
                        items = [("error", message(0xAA, 214, 16, "Procedure expects parameter '@statement' of "
                                                   "type 'ntext/nchar/nvarchar'."))]
                        self.respond(items, 0, True)
                        continue
                    items, delay = self.answer(stmt["value"], True)
                    self.respond(items, delay, True)
                elif kind == PKT_ATTENTION:
                    self.log({"kind": "attention"})
                    self.send_message(PKT_RESPONSE, done(DONE_ATTN))
        except (EOFError, ConnectionError):
            pass
        except Exception:  # noqa: BLE001 - a test server reports, then drops the client
            traceback.print_exc()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Connection)
    with open(args.script, encoding="utf-8") as f:
        server.script = json.load(f)
    server.cert, server.key, server.log_path = args.cert, args.key, args.log
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
