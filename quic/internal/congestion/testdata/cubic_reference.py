#!/usr/bin/env python3
"""Reference values for the CUBIC growth law, computed apart from the C++ code.

Single-precision steps are rounded to float32 after every operation (exact for +, -, *, /
since double has more than twice float's precision); integer steps use Python's unbounded
integers, so no product wraps; the cube root is the exact integer one. The output is the
table in cubic_test.cpp.
"""
import struct

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]

N = 1.0
BETA = f32(f32(N - 1 + f32(0.99)) / N)
BETA_LAST_MAX = f32(f32(N - 1 + f32(0.995)) / N)
ALPHA = f32(f32(f32(f32(3 * N) * N) * f32(1 - BETA)) / f32(1 + BETA))
CUBE_FACTOR = (1 << 40) // 300 // 1280


def icbrt(x):
    k = round(x ** (1.0 / 3))
    while k ** 3 > x:
        k -= 1
    while (k + 1) ** 3 <= x:
        k += 1
    return k


class Cubic:
    def __init__(self):
        self.epoch = None
        self.last_max = 0
        self.acked = 0
        self.est = 0
        self.origin = 0
        self.ttop = 0

    def loss(self, w):
        if w + 1280 < self.last_max:
            self.last_max = int(f32(BETA_LAST_MAX * f32(w)))
        else:
            self.last_max = w
        self.epoch = None
        return int(f32(f32(w) * BETA))

    def ack(self, acked, w, min_rtt_us, t_us):
        self.acked += acked
        if self.epoch is None:
            self.epoch = t_us
            self.acked = acked
            self.est = w
            if self.last_max <= w:
                self.ttop = 0
                self.origin = w
            else:
                self.ttop = icbrt(CUBE_FACTOR * (self.last_max - w))
                self.origin = self.last_max
        elapsed = (t_us + min_rtt_us - self.epoch) * 1024 // 1000000
        offset = abs(self.ttop - elapsed)
        delta = (300 * offset ** 3 * 1280) >> 40
        target = self.origin + delta if elapsed > self.ttop else self.origin - delta
        target = min(target, w + self.acked)
        step = f32(f32(f32(f32(self.acked) * ALPHA) * f32(1280)) / f32(self.est))
        self.est += int(step)
        self.acked = 0
        return max(target, self.est)


# (operation, acked bytes, window or None for the previous result, min RTT ms, event time ms)
STEPS = [
    ("loss", 0, 200000, 0, 0),
    ("ack", 12000, None, 100, 0),
    ("ack", 12000, None, 100, 500),
    ("ack", 1200, None, 100, 1500),
    ("ack", 24000, None, 100, 1700),
    ("ack", 1200, None, 100, 4000),
    ("ack", 60000, None, 100, 4100),
    ("loss", 0, None, 0, 0),
    ("ack", 1200, None, 100, 4200),
    ("loss", 0, None, 0, 0),
    ("ack", 1200, None, 100, 4300),
    ("applimited", 0, None, 0, 0),
    ("ack", 1200, None, 100, 9000),
    ("ack", 1200, None, 100, 42000),
    ("ack", 1200, 150000, 100, 42100),
]


def main():
    c = Cubic()
    prev = None
    for op, acked, w, rtt_ms, t_ms in STEPS:
        w = prev if w is None else w
        if op == "loss":
            prev = c.loss(w)
        elif op == "ack":
            prev = c.ack(acked, w, rtt_ms * 1000, t_ms * 1000)
        else:
            c.epoch = None
            print(f"      {{Op::kAppLimited, 0, 0, 0, 0, 0}},")
            continue
        kind = "Op::kLoss" if op == "loss" else "Op::kAck"
        print(f"      {{{kind}, {acked}, {w}, {rtt_ms}, {t_ms}, {prev}}},")


if __name__ == "__main__":
    main()
