"""An independent model of the clock estimators, and the generator of the
golden vectors that estimator_golden_test.cpp replays.

Slopes and standard errors come from scipy.stats.linregress. Writes the
vectors to the file named by the first argument (default:
data/estimator_vectors.txt beside this script). The output is deterministic
for a given seed.

The tests replay the committed vectors and need no Python; regenerate them
with scripts/estimator-vectors.sh, which runs this model on Debian's
python3-scipy unpacked into a scratch directory (the package cannot be
installed beside libboost1.81-dev).

Vector file: one operation per line, tokens separated by blanks; what the
operation must return follows "=>". Integers are written as integers,
doubles with repr (round-trip), booleans as 0/1, an absent value as "none".

  conv_new best_n consecutive tolerance
  conv_add rtt offset => declared last locked stable total
  off_new window_max best_n alpha
  off_add rtt offset
  off_peek => offset_ns
  off_commit => committed
  floor_new window_ns
  floor_add t rtt
  floor_at now => rtt|none
  ewma_observe rtt => srtt rttvar
  ewma_timeout min_ms max_ms => ms
  freq_new window min_samples min_span_s max_se_ppm
  freq_add t rtt offset => valid slope_ppb se_ppb sigma_ns count usable
  freq_reset
"""
import math
import os
import random
import sys
from collections import deque

import numpy as np
from scipy.stats import linregress

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def sat(x):
    return max(I64_MIN, min(I64_MAX, x))


def best_n_offset(samples, n):
    if not samples:
        return 0.0
    chosen = sorted(samples, key=lambda s: s[0])[: min(n, len(samples))]
    if not chosen:
        return 0.0
    total = 0.0
    for _, off in chosen:
        total += float(off)
    return total / len(chosen)


class Convergence:
    WINDOW = 30

    def __init__(self, best_n, consecutive, tolerance):
        self.best_n = best_n
        self.consecutive = consecutive
        self.tolerance = tolerance
        self.prev = None
        self.window = []
        self.stable = 0
        self.total = 0
        self.last = 0.0
        self.locked = False

    def add(self, rtt, off):
        self.window.append((rtt, off))
        self.total += 1
        while len(self.window) > self.WINDOW:
            self.window.pop(0)
        x = best_n_offset(self.window, self.best_n)
        if len(self.window) < self.best_n:
            self.last = x
            return False
        if self.prev is not None:
            if abs(x - self.prev) < self.tolerance:
                self.stable += 1
                if self.stable >= self.consecutive and not self.locked:
                    self.locked = True
                    self.last = x
                    self.prev = x
                    return True
            else:
                self.stable = 0
        self.last = x
        self.prev = x
        return False


class Offset:
    def __init__(self, window_max, best_n, alpha):
        self.window_max = window_max
        self.best_n = best_n
        self.alpha = alpha
        self.window = []
        self.committed = None

    def add(self, rtt, off):
        self.window.append((rtt, off))
        while len(self.window) > self.window_max:
            self.window.pop(0)

    def estimate(self):
        if len(self.window) < 3:
            return best_n_offset(self.window, self.best_n)
        x = np.array([float(r) for r, _ in self.window])
        y = np.array([float(o) for _, o in self.window])
        if float(np.sum((x - x.mean()) ** 2)) <= 0.0:
            return best_n_offset(self.window, self.best_n)
        fit = linregress(x, y)
        return float(y.mean() + (x.min() - x.mean()) * fit.slope)

    def commit(self):
        if not self.window:
            return self.committed if self.committed is not None else 0.0
        est = self.estimate()
        if self.committed is not None:
            est = self.alpha * est + (1.0 - self.alpha) * self.committed
        self.committed = est
        return est

    def peek(self):
        if self.committed is not None:
            return self.committed
        if not self.window:
            return 0.0
        return self.estimate()


class Floor:
    CAP = 4096

    def __init__(self, window_ns):
        self.window_ns = window_ns
        self.entries = deque()

    def add(self, t, rtt):
        while self.entries and self.entries[-1][1] >= rtt:
            self.entries.pop()
        self.entries.append((t, rtt))
        while self.entries and sat(t - self.entries[0][0]) > self.window_ns:
            self.entries.popleft()
        while len(self.entries) > self.CAP:
            self.entries.popleft()

    def at(self, now):
        for t, rtt in self.entries:
            if sat(now - t) <= self.window_ns:
                return rtt
        return None


class Ewma:
    def __init__(self):
        self.init = False
        self.srtt = 0.0
        self.rttvar = 0.0

    def observe(self, rtt):
        r = float(rtt)
        if not self.init:
            self.srtt = r
            self.rttvar = r / 2.0
            self.init = True
        else:
            self.rttvar = 0.75 * self.rttvar + 0.25 * abs(r - self.srtt)
            self.srtt = 0.875 * self.srtt + 0.125 * r

    def timeout(self, lo, hi):
        if not self.init:
            return hi
        v = (self.srtt + 4.0 * self.rttvar) / 1_000_000.0
        ms = 0 if v != v or v < 0 else int(v)
        return max(lo, min(hi, ms))


def fit(points, t0):
    """Least squares of offset against seconds since t0: (slope, se, sigma,
    intercept), or None when all x are equal."""
    x = np.array([float(t - t0) / 1e9 for t, _, _ in points])
    y = np.array([float(o) for _, _, o in points])
    if float(np.sum((x - x.mean()) ** 2)) <= 0.0:
        return None
    r = linregress(x, y)
    resid = y - (r.intercept + r.slope * x)
    s2 = float(np.sum(resid**2)) / (len(points) - 2)
    return r.slope, r.stderr, math.sqrt(s2), r.intercept, s2


class Frequency:
    GAP_NS = 30_000_000_000

    def __init__(self, window, min_samples, min_span_s, max_se_ppm):
        self.min_samples = max(min_samples, 3)
        self.window = max(window, self.min_samples)
        self.min_span_ns = int(min_span_s * 1e9)
        self.max_se_ppm = max_se_ppm
        self.reset()

    def reset(self):
        self.last_t = None
        self.samples = []
        self.rtts = []
        self.slope = 0.0
        self.se = 0.0
        self.sigma = 0.0
        self.valid = False

    def restart(self, t, rtt, off):
        self.samples = [(t, rtt, off)]
        self.rtts = [rtt]
        self.last_t = t
        self.slope = self.se = self.sigma = 0.0
        self.valid = False

    def add(self, t, rtt, off):
        if self.last_t is not None:
            if t <= self.last_t:
                return
            if sat(t - self.last_t) > self.GAP_NS:
                self.restart(t, rtt, off)
                return
        self.last_t = t
        self.rtts.append(rtt)
        while len(self.rtts) > self.window:
            self.rtts.pop(0)
        min_rtt = min(self.rtts)
        if self.samples:
            if float(rtt) > 1.5 * float(min_rtt):
                return
            t_l, _, off_l = self.samples[-1]
            predicted = self.slope * float(sat(t - t_l)) / 1e9 + float(off_l)
            if abs(float(off) - predicted) > max(5.0 * self.sigma, 2_000_000.0):
                self.restart(t, rtt, off)
                return
        self.samples.append((t, rtt, off))
        while len(self.samples) > self.window:
            self.samples.pop(0)
        if len(self.samples) < 3:
            self.valid = False
            return
        t0 = self.samples[0][0]
        first = fit(self.samples, t0)
        if first is None:
            self.valid = False
            return
        slope, se, sigma, intercept, s2 = first
        if s2 > 0:
            kept = [
                p
                for p in self.samples
                if abs(float(p[2]) - (intercept + slope * (float(p[0] - t0) / 1e9))) <= 4.0 * sigma
            ]
            if 3 <= len(kept) < len(self.samples):
                second = fit(kept, t0)
                if second is not None:
                    slope, se, sigma = second[0], second[1], second[2]
        self.slope, self.se, self.sigma = slope, se, sigma
        self.valid = True

    def usable(self):
        if not self.valid or len(self.samples) < self.min_samples:
            return False
        span = self.samples[-1][0] - self.samples[0][0]
        return span >= self.min_span_ns and self.se / 1000.0 <= self.max_se_ppm


def b(x):
    return "1" if x else "0"


def d(x):
    return repr(float(x))


class Writer:
    def __init__(self):
        self.lines = []

    def __call__(self, *tokens):
        self.lines.append(" ".join(str(t) for t in tokens))


def convergence_scenarios(out, rng):
    for best_n, consecutive, tolerance in [(5, 10, 500_000.0), (3, 4, 200_000.0), (8, 6, 1_000_000.0)]:
        out("conv_new", best_n, consecutive, d(tolerance))
        det = Convergence(best_n, consecutive, tolerance)
        base = rng.randint(-50_000_000, 50_000_000)
        for i in range(70):
            rtt = 4_000_000 + int(rng.expovariate(1 / 800_000))
            if rng.random() < 0.1:
                rtt *= 3  # round-trip spike
            if rng.random() < 0.05:
                base += rng.choice([-1, 1]) * rng.randint(600_000, 3_000_000)  # path change
            off = base + int(rng.gauss(0, 150_000))
            declared = det.add(rtt, off)
            out("conv_add", rtt, off, "=>", b(declared), d(det.last), b(det.locked), det.stable, det.total)


def offset_scenarios(out, rng):
    for window_max, best_n, alpha, rtt_levels in [
        (30, 5, 0.2, None),
        (5, 5, 0.5, None),
        (30, 5, 1.0, [3_000_000, 4_000_000]),
        (10, 3, 0.0, None),
    ]:
        out("off_new", window_max, best_n, d(alpha))
        est = Offset(window_max, best_n, alpha)
        out("off_peek", "=>", d(est.peek()))
        out("off_commit", "=>", d(est.commit()))
        base = rng.randint(-5_000_000, 5_000_000)
        for _ in range(25):
            for _ in range(rng.randint(0, 10)):
                if rtt_levels:
                    rtt = rng.choice(rtt_levels)
                else:
                    rtt = 2_000_000 + int(rng.expovariate(1 / 1_000_000))
                    if rng.random() < 0.1:
                        rtt += 20_000_000
                # queueing skews the offset with the round-trip time
                off = base + (rtt - 2_000_000) // 3 + int(rng.gauss(0, 50_000))
                if rng.random() < 0.05:
                    off += rng.choice([-1, 1]) * 5_000_000
                est.add(rtt, off)
                out("off_add", rtt, off)
            if rng.random() < 0.3:
                out("off_peek", "=>", d(est.peek()))
            out("off_commit", "=>", d(est.commit()))


def floor_scenarios(out, rng):
    for window_ns in [10_000_000_000, 1]:
        out("floor_new", window_ns)
        floor = Floor(window_ns)
        t = rng.randint(0, 10**12)
        for _ in range(80):
            t += rng.randint(0, 3_000_000_000)
            rtt = rng.randint(1_000_000, 9_000_000)
            floor.add(t, rtt)
            out("floor_add", t, rtt)
            now = t + rng.choice([0, 0, rng.randint(0, 15_000_000_000)])
            r = floor.at(now)
            out("floor_at", now, "=>", "none" if r is None else r)


def ewma_scenarios(out, rng):
    ewma = Ewma()
    out("ewma_timeout", 400, 5000, "=>", ewma.timeout(400, 5000))
    for _ in range(60):
        rtt = rng.randint(1_000_000, 40_000_000)
        if rng.random() < 0.1:
            rtt *= 100
        ewma.observe(rtt)
        out("ewma_observe", rtt, "=>", d(ewma.srtt), d(ewma.rttvar))
        out("ewma_timeout", 400, 5000, "=>", ewma.timeout(400, 5000))


def frequency_scenarios(out, rng):
    cases = [
        # window, min_samples, min_span_s, max_se_ppm, noise_ns, wide_noise_ns, disturbance, jump_ns
        (90, 30, 60.0, 5.0, 20_000, 1_500_000, 0.02, (3_000_000, 3_000_000)),
        (20, 5, 10.0, 6.0, 100_000, 1_800_000, 0.05, (3_000_000, 3_000_000)),
        # noisy enough that 5 sigma, not 2 ms, decides what is off the line
        (90, 30, 60.0, 5.0, 500_000, 0, 0.1, (2_000_000, 3_200_000)),
        (12, 1, 5.0, 50.0, 5_000, 1_000_000, 0.08, (3_000_000, 3_000_000)),
    ]
    for window, min_samples, min_span_s, max_se_ppm, noise, wide, disturbance, jump in cases:
        out("freq_new", window, min_samples, d(min_span_s), d(max_se_ppm))
        est = Frequency(window, min_samples, min_span_s, max_se_ppm)
        drift_ppb = rng.uniform(-20_000, 20_000)
        t = rng.randint(10**9, 10**13)
        start = t
        base = rng.randint(-10**8, 10**8)
        for i in range(180):
            if i == 120:
                out("freq_reset")
                est.reset()
            step = 2_000_000_000 + rng.randint(-200_000_000, 200_000_000)
            roll = rng.random()
            if roll < disturbance:
                step = 31_000_000_000  # gap: restart
            elif roll < 2 * disturbance:
                step = rng.choice([0, -1_000_000_000])  # repeated or older time: ignored
            t += step
            rtt = 3_000_000 + int(rng.expovariate(1 / 300_000))
            if rng.random() < 2 * disturbance:
                rtt *= 2  # round-trip spike: gated
            off = base + int(drift_ppb * (t - start) / 1e9) + int(rng.gauss(0, noise))
            if wide and rng.random() < 0.05:
                off += rng.choice([-1, 1]) * rng.randint(wide // 2, wide)  # refit drops it
            if rng.random() < disturbance:
                off += rng.choice([-1, 1]) * rng.randint(*jump)  # outlier: restart
            est.add(t, rtt, off)
            out(
                "freq_add", t, rtt, off, "=>",
                b(est.valid), d(est.slope), d(est.se), d(est.sigma), len(est.samples), b(est.usable()),
            )


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "data", "estimator_vectors.txt")
    rng = random.Random(20261212)
    out = Writer()
    out("# Generated by estimator_model.py; do not edit.")
    convergence_scenarios(out, rng)
    offset_scenarios(out, rng)
    floor_scenarios(out, rng)
    ewma_scenarios(out, rng)
    frequency_scenarios(out, rng)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(out.lines) + "\n")


if __name__ == "__main__":
    main()
