"""Reference writer for the output status: reads one status per line (fields
encoded so that no JSON writer is involved), prints Python's compact JSON of
the status in declaration order, then a tab, then Python's sorted JSON of its
clock quality. Floats are printed in the Ryu form of the system's JSON writer
(1e16, 0.00001, 1e-6), not in Python's own (1e+16, 1e-05, 1e-06).

Fields, separated by spaces: display_id connector_session_id
source_observation_seq connector_generation output_id output_seq state
reason position label holdover offset freq age lock armed_despite.
Texts are "x" and the hex of their UTF-8 bytes, "-" for none; floats are C hex floats
(or inf/-inf/nan); integers are decimal."""
import json
import math
import sys


def text(field):
    return None if field == "-" else bytes.fromhex(field[1:]).decode("utf-8")


def ryu_text(value):
    """The shortest round-trip digits (those of repr) laid out as Ryu does."""
    text = repr(value)
    sign = "-" if text.startswith("-") else ""
    mantissa, _, exponent = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    all_digits = whole + fraction
    digits = all_digits.lstrip("0").rstrip("0")
    if not digits:
        return sign + "0.0"
    # 10^(kk-1) <= |value| < 10^kk
    kk = len(whole) + int(exponent or 0) - (len(all_digits) - len(all_digits.lstrip("0")))
    k = kk - len(digits)
    if 0 <= k and kk <= 16:
        return sign + digits + "0" * k + ".0"
    if 0 < kk <= 16:
        return sign + digits[:kk] + "." + digits[kk:]
    if -5 < kk <= 0:
        return sign + "0." + "0" * -kk + digits
    return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(kk - 1)


FLOATS = []


def number(field):
    """A placeholder for the float, replaced by its Ryu text after encoding."""
    value = float.fromhex(field)
    if not math.isfinite(value):
        return None
    FLOATS.append(ryu_text(value))
    return f"@@float{len(FLOATS) - 1}@@"


def dumps(value, **kwargs):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False, **kwargs)
    for index, float_text in enumerate(FLOATS):
        text = text.replace(f'"@@float{index}@@"', float_text)
    return text


def main(source, target):
    with open(source, encoding="ascii") as lines, open(target, "w", encoding="utf-8", newline="\n") as out:
        for line in lines:
            f = line.split()
            FLOATS.clear()
            clock = {
                "offset_uncertainty_ms": number(f[11]),
                "freq_uncertainty_ppm": number(f[12]),
                "last_sync_age_ms": int(f[13]),
                "lock_state": f[14],
            }
            status = {
                "type": "source_output_status",
                "schema": 1,
                "display_id": text(f[0]),
                "connector_session_id": text(f[1]),
                "source_observation_seq": int(f[2]),
                "connector_generation": int(f[3]),
                "output_id": text(f[4]),
                "output_seq": int(f[5]),
                "state": f[6],
            }
            if f[7] != "-":
                status["reason"] = text(f[7])
            if f[8] != "-":
                status["last_emitted_timeline_position_ms"] = int(f[8])
            if f[9] != "-":
                status["last_emitted_timecode_label"] = text(f[9])
            status["holdover"] = f[10] == "1"
            status["source_clock"] = clock
            if f[15] == "1":
                status["armed_despite_requirements"] = True
            out.write(dumps(status) + "\t" + dumps(clock, sort_keys=True) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
