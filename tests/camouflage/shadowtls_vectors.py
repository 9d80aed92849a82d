#!/usr/bin/python3
"""Checks recorded ShadowTLS wire bytes against the protocol's definitions.

Input: a JSON file with hex strings
  version, password,
  client_out   everything the client wrote,
  client_in    everything the client read,
  hs_out, hs_in  how many of those bytes belong to the handshake,
  target_in    (version 3) everything the handshake server sent.
Prints one "ok <what>" line per check and exits 1 on the first mismatch.
"""
import hashlib
import hmac
import json
import sys


def records(data):
    out, at = [], 0
    while at + 5 <= len(data):
        n = int.from_bytes(data[at + 3:at + 5], "big")
        if at + 5 + n > len(data):
            break
        out.append(data[at:at + 5 + n])
        at += 5 + n
    return out


def fail(what):
    print("mismatch:", what)
    sys.exit(1)


def check_v3(v, pw):
    cout, cin, tin = (bytes.fromhex(v[k]) for k in ("client_out", "client_in", "target_in"))
    hs_out, hs_in = v["hs_out"], v["hs_in"]
    # The ClientHello's session id carries the tag in its last four bytes.
    ch = records(cout)[0]
    assert ch[0] == 22 and ch[5] == 1 and ch[43] == 32
    msg = ch[5:]
    sid = bytearray(msg[39:71])
    tag = bytes(sid[28:32])
    sid[28:32] = b"\0\0\0\0"
    want = hmac.new(pw, msg[:39] + bytes(sid) + msg[71:], hashlib.sha1).digest()[:4]
    if want != tag:
        fail("session id tag")
    print("ok session id tag")

    # The server random of the first ServerHello, and the mask.
    recs_in = records(cin[:hs_in])
    sh = recs_in[0]
    assert sh[0] == 22 and sh[5] == 2
    sr = sh[11:43]
    key = hashlib.sha256(pw + sr).digest()

    # Every application-data record of the handshake server reaches the
    # client masked and tagged from one running MAC over the masked bodies.
    target_app = [r for r in records(tin) if r[0] == 23]
    client_all = records(cin)
    client_app = [r for r in client_all if r[0] == 23]
    mac = hmac.new(pw, sr, hashlib.sha1)
    masked = 0
    for orig, got in zip(target_app, client_app):
        body = bytes(b ^ key[i % 32] for i, b in enumerate(orig[5:]))
        mac.update(body)
        if got[5:9] != mac.copy().digest()[:4] or got[9:] != body:
            fail("masked record %d" % masked)
        if int.from_bytes(got[3:5], "big") != len(orig) - 5 + 4:
            fail("masked record length %d" % masked)
        masked += 1
    if masked == 0:
        fail("no masked record")
    print("ok %d masked records" % masked)

    # The first data records after the handshake: the client chain starts
    # from SR then "C", the server chain from SR then "S".
    first_c = records(cout[hs_out:])[0]
    c_tag = hmac.new(pw, sr + b"C" + first_c[9:], hashlib.sha1).digest()[:4]
    if first_c[5:9] != c_tag:
        fail("client chain tag")
    print("ok client chain tag")
    # The server's data comes after the masked records (late ones included).
    rest = client_app[len(target_app):]
    if not rest:
        fail("no server data record")
    first_s = rest[0]
    s_tag = hmac.new(pw, sr + b"S" + first_s[9:], hashlib.sha1).digest()[:4]
    if first_s[5:9] != s_tag:
        fail("server chain tag")
    print("ok server chain tag")
    # The second client record continues the chain: its tag covers the
    # first record's payload and tag too.
    second = records(cout[hs_out:])
    if len(second) > 1:
        c2 = hmac.new(pw, sr + b"C" + first_c[9:] + first_c[5:9] + second[1][9:], hashlib.sha1).digest()[:4]
        if second[1][5:9] != c2:
            fail("client chain continued")
        print("ok client chain continued")


def check_v2(v, pw):
    cout, cin = bytes.fromhex(v["client_out"]), bytes.fromhex(v["client_in"])
    code = hmac.new(pw, cin[:v["hs_in"]], hashlib.sha1).digest()[:8]
    first = records(cout[v["hs_out"]:])[0]
    if first[0] != 23 or first[5:13] != code:
        fail("v2 hash code")
    print("ok v2 hash code")


def main():
    with open(sys.argv[1]) as f:
        v = json.load(f)
    pw = v["password"].encode()
    if v["version"] == 3:
        check_v3(v, pw)
    else:
        check_v2(v, pw)


main()
