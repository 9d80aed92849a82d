#!/usr/bin/python3
"""dnspython as an independent DNS codec for the codec's tests.

  oracle.py parse       hex messages on stdin, one a line; prints each one's
                        canonical lines and "end", or "error <text>" and "end"
  oracle.py make        messages written by dnspython: "msg <hex>", their
                        canonical lines, "end"
  oracle.py corpus DIR  writes the made messages and a few malformed ones as
                        fuzzing seeds

Canonical lines (the test prints the same from its own codec):
  header <id> <flags, rcode and Z bits cleared, hex> <rcode with EDNS bits>
  edns <OPT ttl without the rcode byte, hex> <payload>
  opt <code> <hex>
  q <name wire hex> <type> <class>
  rr <an|ns|ar> <owner wire hex> <type> <class> <ttl> <rdata wire hex>
Names and rdata are uncompressed wire bytes, letter case kept.
"""
import os
import sys

import dns.edns
import dns.message
import dns.rcode
import dns.rrset


def canon(m):
    out = ["header %d %04x %d" % (m.id, int(m.flags) & 0xFFB0, int(m.rcode()))]
    if m.opt is not None:
        out.append("edns %06x %d" % (m.ednsflags & 0x00FFFFFF, m.payload))
        for o in m.options:
            out.append("opt %d %s" % (int(o.otype), o.to_wire().hex()))
    for q in m.question:
        out.append("q %s %d %d" % (q.name.to_wire().hex(), int(q.rdtype), int(q.rdclass)))
    for tag, section in (("an", m.answer), ("ns", m.authority), ("ar", m.additional)):
        for rrset in section:
            for rd in rrset:
                out.append("rr %s %s %d %d %d %s" % (tag, rrset.name.to_wire().hex(), int(rrset.rdtype),
                                                     int(rrset.rdclass), rrset.ttl, rd.to_wire().hex()))
    return out


def parse(wire):
    return dns.message.from_wire(wire, one_rr_per_rrset=True)


TEXT_MESSAGES = [
    # A reply with every common type, compressed by dnspython.
    """id 4660
opcode QUERY
rcode NOERROR
flags QR RD RA
;QUESTION
WwW.Example.COM. IN A
;ANSWER
WwW.Example.COM. 300 IN CNAME edge.cdn.example.net.
edge.cdn.example.net. 60 IN A 192.0.2.1
edge.cdn.example.net. 60 IN AAAA 2001:db8::1
www.example.com. 10 IN MX 10 mail.example.com.
www.example.com. 10 IN TXT "v=spf1 -all" "say \\"hi\\"" "\\000\\255"
_sip._udp.example.com. 10 IN SRV 1 2 5060 sip.example.com.
7.2.0.192.in-addr.arpa. 10 IN PTR host.example.com.
a\\.b\\032c.example.com. 10 IN NS ns1.example.com.
www.example.com. 30 IN HTTPS 1 . alpn="h2,h3" port=8443 ipv4hint=192.0.2.7,192.0.2.8 ech=AAX+DQABAg== ipv6hint=::7
svc.example.com. 30 IN SVCB 0 target.example.com.
www.example.com. 10 IN CAA 0 issue "ca.example.net"
d.example.com. 10 IN DNAME other.example.org.
www.example.com. 10 IN NAPTR 100 10 "S" "SIP+D2U" "" _sip._udp.example.com.
;AUTHORITY
example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300
example.com. 3600 IN NS ns1.example.com.
example.com. 3600 IN NS NS2.EXAMPLE.COM.
;ADDITIONAL
ns1.example.com. 10 IN A 192.0.2.53
NS2.EXAMPLE.COM. 10 IN AAAA 2001:db8::53
""",
    # NXDOMAIN with EDNS and the DO flag.
    """id 1
opcode QUERY
rcode NXDOMAIN
flags QR AA RD
edns 0
eflags DO
payload 1232
;QUESTION
missing.example.org. IN AAAA
;AUTHORITY
example.org. 900 IN SOA ns.example.org. admin.example.org. 1 2 3 4 5
""",
    # An extended rcode carried in OPT.
    """id 65535
opcode QUERY
rcode BADVERS
flags QR
edns 0
payload 512
;QUESTION
. IN NS
""",
    # SERVFAIL, CHAOS class, no records.
    """id 77
opcode QUERY
rcode SERVFAIL
flags QR RD RA CD AD
;QUESTION
version.bind. CH TXT
""",
]


def made():
    msgs = [dns.message.from_text(t) for t in TEXT_MESSAGES]
    q = dns.message.make_query("Query.Example.", "A", use_edns=0, payload=1232, want_dnssec=True,
                               options=[dns.edns.ECSOption("198.51.100.0", 24),
                                        dns.edns.GenericOption(10, b"\x01\x02\x03\x04\x05\x06\x07\x08")])
    q.id = 4242
    msgs.append(q)
    q6 = dns.message.make_query("v6.example.", "AAAA", use_edns=0, payload=4096,
                                options=[dns.edns.ECSOption("2001:db8:1::", 48)])
    q6.id = 4343
    msgs.append(q6)
    # Many records under one name: compression pointers throughout.
    big = dns.message.make_response(dns.message.make_query("many.example.", "A"))
    rrs = dns.rrset.from_text_list("many.example.", 60, "IN", "A", ["10.0.%d.%d" % (i // 256, i % 256)
                                                                   for i in range(300)])
    big.answer.append(rrs)
    big.id = 9
    msgs.append(big)
    return [m.to_wire() for m in msgs]


MALFORMED = {
    "pointer_self": bytes.fromhex("000100000001000000000000c00c00010001"),
    "pointer_forward": bytes.fromhex("000100000001000000000000c01200010001016100"),
    "label_type": bytes.fromhex("0001000000010000000000004100000100 01".replace(" ", "")),
    "short": bytes.fromhex("1234"),
    "counts": bytes.fromhex("0001800000ff00ff00ff0000"),
    "truncated_tc": bytes.fromhex("000783000001000300000000076578616d706c6503636f6d0000010001"
                                  "c00c000100010000003c0004c0000201"),
}


def main():
    mode = sys.argv[1]
    if mode == "parse":
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                print("\n".join(canon(parse(bytes.fromhex(line)))))
            except Exception as e:  # the test shows the text
                print("error %s: %s" % (type(e).__name__, e))
            print("end")
    elif mode == "make":
        for wire in made():
            print("msg " + wire.hex())
            print("\n".join(canon(parse(wire))))
            print("end")
    elif mode == "corpus":
        d = sys.argv[2]
        os.makedirs(d, exist_ok=True)
        for i, wire in enumerate(made()):
            with open(os.path.join(d, "made_%d" % i), "wb") as f:
                f.write(wire)
        for name, wire in MALFORMED.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(wire)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
