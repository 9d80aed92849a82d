#!/usr/bin/python3
"""The controllers' arithmetic, written from their formulas alone, as golden
traces for the C++ controllers.

  fixture.py write DIR   writes the traces into DIR
  fixture.py check DIR   fails when DIR differs from what this script makes

A trace is one operation a line: "op args... -> expected results"; lines
starting with '#' are comments. golden_test.cpp replays every line against
the C++ code and compares the results.
"""
import math
import os
import struct
import sys

M64 = (1 << 64) - 1
I64_MAX = (1 << 63) - 1
I64_MIN = -(1 << 63)
INF_BW = M64
INF_RTT = I64_MAX
MS = 1_000_000
START = 1_000_000_000  # the transport's clock never reads 0


def s64(x):
    x &= M64
    return x - (1 << 64) if x >> 63 else x


def u64(x):
    return x & M64


def tdiv(a, b):
    """C's truncating division."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def sat(x):
    return max(I64_MIN, min(I64_MAX, x))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def trunc(x):
    if x != x:
        return 0
    return sat(int(x))


# ---------------------------------------------------------------- Cubic ----
BETA = f32(0.7)
BETA_LAST_MAX = f32(0.85)
ALPHA = f32(f32(f32(1.0 - BETA) * 3.0) / f32(1.0 + BETA))
CUBE_FACTOR = (1 << 40) // 410 // 1280
assert CUBE_FACTOR == 2095105


class Cubic:
    def __init__(self):
        self.epoch = 0
        self.last_max = 0
        self.acked_count = 0
        self.est = 0
        self.origin = 0
        self.ttop = 0

    def loss(self, cwnd):
        if self.last_max > cwnd + 1280:
            self.last_max = trunc(f32(f32(cwnd) * BETA_LAST_MAX))
        else:
            self.last_max = cwnd
        self.epoch = 0
        return trunc(f32(f32(cwnd) * BETA))

    def ack(self, acked, current, delay_min, t):
        self.acked_count += acked
        if self.epoch == 0:
            self.epoch = t
            self.acked_count = acked
            self.est = current
            if current >= self.last_max:
                self.ttop = 0
                self.origin = current
            else:
                r = math.cbrt(float(CUBE_FACTOR * (self.last_max - current)))
                self.ttop = min(int(r), 0xFFFFFFFF)
                self.origin = self.last_max
        elapsed = tdiv(tdiv(t + delay_min - self.epoch, 1000) * 1024, 1000000)
        offset = abs(self.ttop - elapsed)
        # 524800 * offset^3 >> 40, saturated (the exact value, not int64)
        delta = I64_MAX if offset >= (1 << 35) else min((524800 * offset ** 3) >> 40, I64_MAX)
        target = sat(self.origin + delta) if elapsed > self.ttop else sat(self.origin - delta)
        target = min(target, sat(current + tdiv(self.acked_count, 2)))
        if self.est != 0:
            inc = f32(f32(1280.0 * f32(f32(float(self.acked_count)) * ALPHA)) / f32(float(self.est)))
            self.est = sat(self.est + trunc(inc))
        self.acked_count = 0
        return max(target, self.est)


def trace_cubic():
    out = ["# Cubic curve: losses, growth towards and past the origin, saturation"]
    c = Cubic()
    w = c.loss(100000)
    out.append("loss 100000 -> %d %d" % (w, c.last_max))
    assert w == 70000
    c.last_max = 101281
    out.append("setmax 101281")
    w = c.loss(100000)
    out.append("loss 100000 -> %d %d" % (w, c.last_max))
    assert (w, c.last_max) == (70000, 85000)
    cwnd = w
    t = START
    for i in range(3000):
        t += 10 * MS
        r = c.ack(1280, cwnd, 50 * MS, t)
        out.append("ack 1280 %d %d %d -> %d" % (cwnd, 50 * MS, t, r))
        cwnd = min(r, 20000 * 1280)
        if i == 1500:
            w = c.loss(cwnd)
            out.append("loss %d -> %d %d" % (cwnd, w, c.last_max))
            cwnd = w
    for acked in (1, 7, 999, 65536):
        t += 3 * MS
        r = c.ack(acked, cwnd, 0, t)
        out.append("ack %d %d 0 %d -> %d" % (acked, cwnd, t, r))
    # a year later: offset^3 overflows 64 bits
    t += 365 * 24 * 3600 * 1000 * MS
    r = c.ack(1280, cwnd, 0, t)
    out.append("ack 1280 %d 0 %d -> %d" % (cwnd, t, r))
    assert r == cwnd + 640
    for cw in (100000, 2560, 12345678, 1):
        # a NewReno sender with 1-byte datagrams: the floor is 2 bytes
        out.append("reno %d -> %d" % (cw, max(trunc(float(cw) * 0.7), 2)))
    return out


# --------------------------------------------------------------- pacers ----
class PacerV1:
    def __init__(self, bw):
        self.bw = bw
        self.mds = 1252
        self.last = 0
        self.budget = self.burst()

    def adjusted(self):
        return u64((self.bw // 8) * 5) // 4

    def burst(self):
        bw = s64(self.adjusted())
        return max(tdiv(s64(bw * 2000000), 1000000000), s64(10 * self.mds))

    def budget_at(self, now):
        if self.last == 0:
            return self.burst()
        bw = s64(self.adjusted())
        return min(self.burst(), s64(self.budget + tdiv(s64(bw * s64(now - self.last)), 1000000000)))

    def sent(self, t, size):
        b = self.budget_at(t)
        self.budget = 0 if b < size else s64(b - size)
        self.last = t

    def tus(self):
        if self.budget >= self.mds:
            return 0
        num = float(s64((self.mds - self.budget) * 1000000000))
        d = math.ceil(num / float(self.adjusted()))
        return sat(self.last + max(1000000, min(d, I64_MAX)))


class PacerV2:
    def __init__(self, bw):
        self.bw = bw
        self.mds = 1280
        self.budget = 12800
        self.last = 0

    def burst(self):
        return max(tdiv(s64(s64(self.bw) * 4000000), 1000000000), 10 * self.mds)

    def budget_at(self, now):
        if self.last == 0:
            return self.burst()
        b = s64(self.budget + tdiv(s64(s64(self.bw) * s64(now - self.last)), 1000000000))
        if b < 0:
            b = (1 << 62) - 1
        return min(b, self.burst())

    def sent(self, t, size):
        b = self.budget_at(t)
        self.budget = 0 if size > b else b - size
        self.last = t

    def tus(self):
        if self.budget >= self.mds:
            return 0
        num = u64((self.mds - self.budget) * 1000000000)
        d = -(-num // self.bw)
        return sat(self.last + max(d, 1000000))


def trace_pacer(cls, name, rates):
    out = ["# %s: bursts, refills, short budgets and long pauses" % name]
    for bw in rates:
        p = cls(bw)
        out.append("new %d" % bw)
        out.append("burst -> %d" % p.burst())
        out.append("budget %d -> %d" % (START, p.budget_at(START)))
        t = START
        for i, size in enumerate([1252, 1252, 4000, 1252, 50000, 1252, 1, 1300]):
            t += (i * 137) * 1000
            p.sent(t, size)
            out.append("sent %d %d -> %d" % (t, size, p.budget))
            out.append("tus -> %d" % p.tus())
        if cls is PacerV1:
            p.mds = 1400
            out.append("mds 1400")
            out.append("tus -> %d" % p.tus())
        t += 3600 * 1000 * MS
        out.append("budget %d -> %d" % (t, p.budget_at(t)))
    return out


# -------------------------------------------------------------- filters ----
class FilterV1:
    def __init__(self, window):
        self.w = window
        self.e = [[0, 0], [0, 0], [0, 0]]

    def update(self, s, t):
        e, w = self.e, self.w
        if e[0][1] == 0 or s >= e[0][0] or s64(t - e[2][1]) > w:
            self.e = [[s, t], [s, t], [s, t]]
            return
        if s >= e[1][0]:
            e[1] = [s, t]
            e[2] = [s, t]
        elif s >= e[2][0]:
            e[2] = [s, t]
        if s64(t - e[0][1]) > w:
            e[0], e[1], e[2] = e[1], e[2], [s, t]
            if s64(t - e[0][1]) > w:
                e[0], e[1] = e[1], e[2]
            return
        if e[1][0] == e[0][0] and s64(t - e[1][1]) > (w >> 2):
            e[1] = [s, t]
            e[2] = [s, t]
            return
        if e[2][0] == e[1][0] and s64(t - e[2][1]) > (w >> 1):
            e[2] = [s, t]

    def state(self):
        return " ".join("%d %d" % (a, b) for a, b in self.e)


class FilterV2:
    """Unsigned rounds; an unset filter is one whose best sample is zero."""

    def __init__(self, window, key=lambda v: v, zero=0):
        self.w = window
        self.key = key
        self.zero = zero
        self.e = [[zero, 0], [zero, 0], [zero, 0]]

    def cmp(self, a, b):
        a, b = self.key(a), self.key(b)
        return (a > b) - (a < b)

    def best(self, i=0):
        return self.e[i][0]

    def reset(self, s, t):
        self.e = [[s, t], [s, t], [s, t]]

    def clear(self):
        self.reset(self.zero, 0)

    def update(self, s, t):
        e, w = self.e, self.w
        if self.cmp(e[0][0], self.zero) == 0 or self.cmp(s, e[0][0]) >= 0 or u64(t - e[2][1]) > w:
            self.reset(s, t)
            return
        if self.cmp(s, e[1][0]) >= 0:
            e[1] = [s, t]
            e[2] = list(e[1])
        elif self.cmp(s, e[2][0]) >= 0:
            e[2] = [s, t]
        if u64(t - e[0][1]) > w:
            e[0], e[1], e[2] = e[1], e[2], [s, t]
            if u64(t - e[0][1]) > w:
                e[0], e[1] = e[1], e[2]
            return
        if self.cmp(e[1][0], e[0][0]) == 0 and u64(t - e[1][1]) > w // 4:
            e[1] = [s, t]
            e[2] = list(e[1])
            return
        if self.cmp(e[2][0], e[1][0]) == 0 and u64(t - e[2][1]) > w // 2:
            e[2] = [s, t]

    def state(self):
        return " ".join("%d %d" % (self.key(a), b) for a, b in self.e)


class Lcg:
    def __init__(self, seed):
        self.x = seed

    def next(self, n):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) & M64
        return (self.x >> 33) % n


def trace_filter(cls, name):
    out = ["# %s: the window of 10, then a pseudo-random walk" % name]
    f = cls(10)
    out.append("new 10")
    steps = [(5, 1), (3, 2), (4, 3), (4, 4), (3, 5), (2, 12), (6, 13), (6, 14), (1, 30), (9, 31)]
    rnd = Lcg(7)
    t = 31
    for _ in range(300):
        t += rnd.next(4)
        steps.append((rnd.next(50) + 1, t))
    for s, t in steps:
        f.update(s, t)
        out.append("update %d %d -> %s" % (s, t, f.state()))
    if cls is FilterV1:
        assert out[2].endswith("5 1 5 1 5 1") and out[5].endswith("5 1 4 4 4 4") and out[7].endswith("4 4 4 4 2 12")
    return out


# ------------------------------------------------------------- samplers ----
def bw_from_delta(b, d):
    return u64(u64(u64(b) * 1000000000) // u64(d) * 8)


class SamplerV1:
    def __init__(self):
        self.sent = self.acked = self.lost = 0
        self.sent_at_last_acked = 0
        self.last_acked_sent_time = 0
        self.last_acked_ack_time = 0
        self.last_send = 0
        self.app_limited = False
        self.end_app = 0
        self.map = {}
        self.order_last = None  # numbers only grow (see golden_test.cpp)

    def on_sent(self, t, n, size, inflight, counts):
        self.last_send = n
        if not counts:
            return
        self.sent += size
        if inflight - size == 0:  # the reported figure includes the packet
            self.last_acked_ack_time = t
            self.sent_at_last_acked = self.sent
            self.last_acked_sent_time = t
        if n in self.map:
            return
        self.map[n] = dict(t=t, size=size, salp=self.sent_at_last_acked, last_sent=self.last_acked_sent_time,
                           last_ack=self.last_acked_ack_time,
                           st=(True, self.app_limited, self.sent, self.acked, self.lost))

    def on_acked(self, a, n):
        r = self.map.pop(n, None)
        if r is None:
            return (0, INF_RTT, False, False)
        self.acked += r["size"]
        self.sent_at_last_acked = r["st"][2]
        self.last_acked_sent_time = r["t"]
        self.last_acked_ack_time = a
        if self.app_limited and self.end_app < n:
            self.app_limited = False
        if r["last_sent"] == 0:
            return (0, INF_RTT, False, False)
        send_rate = INF_BW
        if r["t"] > r["last_sent"]:
            send_rate = bw_from_delta(r["st"][2] - r["salp"], r["t"] - r["last_sent"])
        if a <= r["last_ack"]:
            return (0, INF_RTT, False, False)
        ack_rate = bw_from_delta(self.acked - r["st"][3], a - r["last_ack"])
        return (min(send_rate, ack_rate), a - r["t"], True, r["st"][1])

    def on_lost(self, n):
        r = self.map.pop(n, None)
        if r is None:
            return False
        self.lost += r["size"]
        return True


class Sampler2:
    """The second-generation sampler with its packet queue, candidate list and
    ack-height tracker."""

    def __init__(self, oa, reduce):
        self.sent = self.acked = self.lost = 0
        self.salp = 0
        self.last_acked_sent_time = 0
        self.last_acked_ack_time = 0
        self.last_sent = -1
        self.last_acked_pn = -1
        self.app_limited = False
        self.end_app = -1
        self.q = []  # slots: None or record; slot k is packet first + k
        self.first = -1
        self.rap = [[0, 0], [0, 0]]  # (time, bytes): older, newer
        self.a0 = []
        self.after_last_event = 0
        self.oa = False
        self.filter = FilterV2(10, key=lambda ev: ev[0], zero=(0, 0, 0, 0))
        self.epoch_start = 0
        self.epoch_bytes = 0
        self.threshold = 1.0
        self.reduce = reduce
        if oa:
            self.oa = True
            self.threshold = 2.0

    # packet-number-indexed queue
    def present(self):
        return sum(1 for s in self.q if s is not None)

    def emplace(self, n, rec):
        if n == -1:
            return
        if self.present() == 0:
            self.q = [rec]
            self.first = n
            return
        if n <= self.first + len(self.q) - 1:
            return
        self.q += [None] * ((n - self.first) - len(self.q))
        self.q.append(rec)

    def get(self, n):
        if n == -1 or self.present() == 0 or n < self.first or n - self.first >= len(self.q):
            return None
        return self.q[n - self.first]

    def remove_up_to(self, n):
        while self.q and self.first != -1 and self.first < n:
            self.q.pop(0)
            self.first += 1
        while self.q and self.q[0] is None:
            self.q.pop(0)
            self.first += 1
        if not self.q:
            self.first = -1

    def rap_update(self, t, b):
        if t < self.rap[1][0]:
            self.rap[1][0] = t
        elif t > self.rap[1][0]:
            self.rap[0] = list(self.rap[1])
            self.rap[1][0] = t
        self.rap[1][1] = b

    def less_recent(self):
        return list(self.rap[0]) if self.rap[0][1] != 0 else list(self.rap[1])

    def on_sent(self, t, n, size, inflight, retrans):
        self.last_sent = n
        if not retrans:
            return
        self.sent += size
        before = inflight - size
        if before == 0:
            self.last_acked_ack_time = t
            if self.oa:
                self.rap = [[0, 0], [0, 0]]
                self.rap_update(t, self.acked)
                self.a0 = [list(self.rap[1])]
            self.salp = self.sent
            self.last_acked_sent_time = t
        self.emplace(n, dict(t=t, size=size, salp=self.salp, ls=self.last_acked_sent_time,
                             la=self.last_acked_ack_time,
                             st=dict(valid=True, app=self.app_limited, sent=self.sent, acked=self.acked,
                                     lost=self.lost, inflight=before + size)))

    def choose_a0(self, b):
        if not self.a0:
            return None
        if len(self.a0) == 1:
            return self.a0[0]
        for i in range(1, len(self.a0)):
            if self.a0[i][1] > b:
                r = self.a0[i - 1]
                del self.a0[:i - 1]
                return r
        r = self.a0[-1]
        del self.a0[:-1]
        return r

    def on_acknowledged(self, t, n):
        self.last_acked_pn = n
        r = self.get(n)
        if r is None:
            return None
        self.acked += r["size"]
        self.salp = r["st"]["sent"]
        self.last_acked_sent_time = r["t"]
        self.last_acked_ack_time = t
        if self.oa:
            self.rap_update(t, self.acked)
        if self.app_limited and (self.end_app == -1 or n > self.end_app):
            self.app_limited = False
        if r["ls"] == 0:
            return None
        send_rate = INF_BW
        if r["t"] > r["ls"]:
            send_rate = bw_from_delta(r["st"]["sent"] - r["salp"], r["t"] - r["ls"])
        a0 = (r["la"], r["st"]["acked"])
        if self.oa:
            c = self.choose_a0(r["st"]["acked"])
            if c is not None:
                a0 = tuple(c)
        if t <= a0[0]:
            return None
        ack_rate = bw_from_delta(self.acked - a0[1], t - a0[0])
        return dict(bw=min(send_rate, ack_rate), rtt=t - r["t"], st=r["st"])

    def tracker_update(self, e, new_max, rnd, t, a):
        if self.reduce and new_max:
            best = [self.filter.best(0), self.filter.best(1), self.filter.best(2)]
            self.filter.clear()
            for ev in best:
                exp = tdiv(s64(s64(e) * ev[2]), 8000000000)
                if ev[1] > exp:
                    self.filter.update((ev[1] - exp, ev[1], ev[2], ev[3]), ev[3])
        if self.epoch_start == 0:
            self.epoch_bytes, self.epoch_start = a, t
            return 0
        delta = t - self.epoch_start
        exp = tdiv(s64(s64(e) * delta), 8000000000)
        if self.epoch_bytes <= trunc(float(exp) * self.threshold):
            self.epoch_bytes, self.epoch_start = a, t
            return 0
        self.epoch_bytes += a
        extra = self.epoch_bytes - exp
        self.filter.update((extra, self.epoch_bytes, delta, 0), rnd)
        return extra

    def event(self, t, acked, lost, maxbw, rnd):
        out = dict(maxbw=0, app=False, rtt=INF_RTT, inflight=0, last=None, extra=0)
        last_lost, last_lost_pn = None, -1
        for n, b in lost:
            self.lost += b
            r = self.get(n)
            if r is not None:
                last_lost, last_lost_pn = r["st"], n
        if not acked:
            out["last"] = last_lost
            return out
        last_acked, last_acked_pn = None, -1
        for n, _ in acked:
            s = self.on_acknowledged(t, n)
            if s is None:
                continue
            last_acked, last_acked_pn = s["st"], n
            if s["rtt"] != 0:
                out["rtt"] = min(out["rtt"], s["rtt"])
            if s["bw"] > out["maxbw"]:
                out["maxbw"] = s["bw"]
                out["app"] = s["st"]["app"]
            out["inflight"] = max(out["inflight"], self.acked - s["st"]["acked"])
        if last_lost is None:
            out["last"] = last_acked
        elif last_acked is None:
            out["last"] = last_lost
        else:
            out["last"] = last_lost if last_lost_pn > last_acked_pn else last_acked
        new_max = maxbw < out["maxbw"]
        est = min(INF_BW, max(maxbw, out["maxbw"]))
        newly = self.acked - self.after_last_event
        extra = 0
        if newly != 0:
            self.after_last_event = self.acked
            extra = self.tracker_update(est, new_max, rnd, self.last_acked_ack_time, newly)
            if self.oa and extra == 0:
                self.a0.append(self.less_recent())
        out["extra"] = extra
        return out


def fmt_state(st):
    if st is None:
        return "0 0 0"
    return "1 %d %d" % (int(st["app"]), st["inflight"])


def trace_sampler_v1():
    out = ["# first-generation sampler: idle starts, empty samples, losses, app-limited phases"]
    s = SamplerV1()
    out.append("new")
    rnd = Lcg(11)
    t = START
    n = 0
    flight = []
    inflight = 0
    for i in range(400):
        t += (rnd.next(3) + 1) * MS // 2
        if i % 97 == 50:  # everything delivered: the next send is from idle
            while flight:
                pn, size = flight.pop(0)
                inflight -= size
                bw, rtt, valid, app = s.on_acked(t, pn)
                out.append("acked %d %d -> %d %d %d %d" % (t, pn, bw, rtt, int(valid), int(app)))
        if i % 61 == 30:
            s.app_limited = True
            s.end_app = s.last_send
            out.append("applimited")
        n += 1 + (rnd.next(10) == 0)
        size = 1000 + rnd.next(400)
        counts = rnd.next(9) != 0
        if counts:
            inflight += size
        s.on_sent(t, n, size, inflight, counts)
        out.append("sent %d %d %d %d %d" % (t, n, size, inflight, int(counts)))
        if counts:
            flight.append((n, size))
        if len(flight) > 20 or (flight and rnd.next(3) == 0):
            pn, size = flight.pop(0)
            inflight -= size
            if rnd.next(20) == 0:
                out.append("lost %d -> %d" % (pn, int(s.on_lost(pn))))
            else:
                bw, rtt, valid, app = s.on_acked(t + 40 * MS, pn)
                out.append("acked %d %d -> %d %d %d %d" % (t + 40 * MS, pn, bw, rtt, int(valid), int(app)))
    out.append("acked %d 999999 -> 0 %d 0 0" % (t, INF_RTT))
    out.append("totals -> %d %d %d" % (s.sent, s.acked, s.lost))
    return out


def trace_sampler_v2():
    out = ["# second-generation sampler: events, aggregation, overestimate avoidance"]
    # The Part's case: 100000 bytes over the 40 ms since the interval start,
    # 50 ms after the send, the send rate higher.
    s = Sampler2(False, False)
    out.append("new 0 0")
    for line, args in (("sent", (START, 1, 1000, 1000, 1)),):
        s.on_sent(*args)
        out.append("sent %d %d %d %d %d" % args)
    e = s.event(START + 20 * MS, [(1, 1000)], [], 0, 1)
    out.append("event %d 0 1 A1:1000 L -> %s" % (START + 20 * MS, fmt_event(e)))
    s.on_sent(START + 10 * MS, 2, 100000, 100500, 1)
    out.append("sent %d 2 100000 100500 1" % (START + 10 * MS))
    e = s.event(START + 60 * MS, [(2, 100000)], [], 0, 1)
    out.append("event %d 0 1 A2:100000 L -> %s" % (START + 60 * MS, fmt_event(e)))
    assert e["maxbw"] == 20_000_000 and e["rtt"] == 50 * MS
    # acknowledged packets up to 20, lost 25: the state comes from 25
    s = Sampler2(False, False)
    out.append("new 0 0")
    for pn in range(1, 26):
        s.on_sent(START + pn * MS, pn, 1000, pn * 1000, 1)
        out.append("sent %d %d 1000 %d 1" % (START + pn * MS, pn, pn * 1000))
    acked = [(pn, 1000) for pn in range(1, 21)]
    e = s.event(START + 80 * MS, acked, [(25, 1000)], 0, 1)
    out.append("event %d 0 1 A%s L25:1000 -> %s" % (START + 80 * MS, ",".join("%d:1000" % p for p, _ in acked),
                                                     fmt_event(e)))
    assert e["last"]["inflight"] == 25000
    e = s.event(START + 81 * MS, [], [(24, 1000), (99, 1000)], 0, 1)
    out.append("event %d 0 1 A L24:1000,99:1000 -> %s" % (START + 81 * MS, fmt_event(e)))
    for oa, reduce in ((0, 0), (1, 0), (1, 1), (0, 1)):
        out += walk_v2(oa, reduce)
    return out


def fmt_event(e):
    return "%d %d %d %d %s %d" % (e["maxbw"], int(e["app"]), e["rtt"], e["inflight"], fmt_state(e["last"]),
                                  e["extra"])


def walk_v2(oa, reduce):
    out = ["# walk: overestimate avoidance %d, reduce extra acked %d" % (oa, reduce)]
    s = Sampler2(oa, reduce)
    out.append("new %d %d" % (oa, reduce))
    rnd = Lcg(100 + oa * 2 + reduce)
    t = START
    n = 0
    inflight = 0
    flight = []
    maxbw = 0
    rounds = 0
    for i in range(500):
        t += (rnd.next(4) + 1) * MS // 4
        if i % 83 == 40:
            s.app_limited = True
            s.end_app = s.last_sent
            out.append("applimited")
        n += 1 + (rnd.next(12) == 0)
        size = 1200
        retrans = rnd.next(10) != 0
        if retrans:
            inflight += size
        s.on_sent(t, n, size, inflight, retrans)
        out.append("sent %d %d %d %d %d" % (t, n, size, inflight, int(retrans)))
        if retrans:
            flight.append((n, size))
        if flight and (len(flight) > 30 or rnd.next(4) == 0):
            k = min(len(flight), 1 + rnd.next(6))
            batch = flight[:k]
            del flight[:k]
            acked, lost = [], []
            for pn, sz in batch:
                (lost if rnd.next(15) == 0 else acked).append((pn, sz))
                inflight -= sz
            at = t + (30 + rnd.next(20)) * MS
            rounds += rnd.next(3) == 0
            e = s.event(at, acked, lost, maxbw, rounds)
            out.append("event %d %d %d A%s L%s -> %s" % (at, maxbw, rounds, ",".join("%d:%d" % x for x in acked),
                                                         ",".join("%d:%d" % x for x in lost), fmt_event(e)))
            maxbw = max(maxbw, e["maxbw"]) if rnd.next(5) else e["maxbw"]
            if acked:
                s.remove_up_to(acked[-1][0] - 2)
                out.append("remove %d" % (acked[-1][0] - 2))
        if i == 250:
            s.filter.reset((77, 0, 0, rounds), rounds)
            out.append("resettracker 77 %d" % rounds)
    out.append("maxackheight -> %d" % s.filter.best()[0])
    out.append("totals -> %d %d %d" % (s.sent, s.acked, s.lost))
    return out


# --------------------------------------------------------------- Brutal ----
def trace_brutal():
    out = ["# Brutal: ack rate over five one-second slots, window and pacing rate"]
    for bps in (10_000_000, 1000):
        slots = [[0, 0, 0] for _ in range(5)]
        rate = [1.0]
        out.append("new %d" % bps)

        def window(srtt):
            if srtt <= 0:
                return 10240
            sec = float(srtt // 1000000000) + float(srtt % 1000000000) / 1e9
            return max(trunc(float(bps) * sec * 2 / rate[0]), 1280)

        def event(t, a, l):
            s = t // 1000000000
            i = s % 5
            if slots[i][0] == s:
                slots[i][1] += a
                slots[i][2] += l
            else:
                slots[i] = [s, a, l]
            aa = sum(x[1] for x in slots if x[0] >= s - 5)
            ll = sum(x[2] for x in slots if x[0] >= s - 5)
            if aa + ll < 50:
                rate[0] = 1.0
            else:
                rate[0] = max(aa / (aa + ll), 0.8)

        out.append("window 0 -> %d" % window(0))
        out.append("window %d -> %d" % (100 * MS, window(100 * MS)))
        if bps == 10_000_000:
            assert window(100 * MS) == 2_000_000
        t = 7 * START
        event(t, 200, 50)
        out.append("event %d 200 50 -> %r %d %d" % (t, rate[0], window(100 * MS), trunc(bps / rate[0])))
        if bps == 10_000_000:
            assert rate[0] == 0.8 and window(100 * MS) == 2_500_000 and trunc(bps / rate[0]) == 12_500_000
        rnd = Lcg(bps)
        for _ in range(200):
            t += rnd.next(700) * MS
            a, l = rnd.next(30), rnd.next(8)
            event(t, a, l)
            srtt = rnd.next(300) * MS + rnd.next(1000)
            out.append("event %d %d %d -> %r %d %d" % (t, a, l, rate[0], window(100 * MS), trunc(bps / rate[0])))
            out.append("window %d -> %d" % (srtt, window(srtt)))
        t += 60 * START
        event(t, 40, 9)
        out.append("event %d 40 9 -> %r %d %d" % (t, rate[0], window(100 * MS), trunc(bps / rate[0])))
        assert rate[0] == 1.0
    return out


TRACES = {
    "cubic.txt": trace_cubic,
    "pacer_v1.txt": lambda: trace_pacer(PacerV1, "first-generation pacer",
                                        [INF_BW, 8_000, 1_000_000, 80_000_000, 10_000_000_000, 1 << 63]),
    "pacer_v2.txt": lambda: trace_pacer(PacerV2, "second-generation pacer",
                                        [65536, 1_000_000, 3_200_000, 10_000_000, 12_500_000_000]),
    "filter_v1.txt": lambda: trace_filter(FilterV1, "first-generation filter"),
    "filter_v2.txt": lambda: trace_filter(FilterV2, "second-generation filter"),
    "sampler_v1.txt": trace_sampler_v1,
    "sampler_v2.txt": trace_sampler_v2,
    "brutal.txt": trace_brutal,
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        sys.exit(__doc__)
    d = sys.argv[2]
    bad = []
    for name, fn in TRACES.items():
        text = "\n".join(fn()) + "\n"
        path = os.path.join(d, name)
        if sys.argv[1] == "write":
            with open(path, "w") as f:
                f.write(text)
        else:
            try:
                with open(path) as f:
                    if f.read() != text:
                        bad.append(name)
            except OSError:
                bad.append(name)
    if bad:
        sys.exit("golden traces differ from the fixture: " + ", ".join(bad))


if __name__ == "__main__":
    main()
