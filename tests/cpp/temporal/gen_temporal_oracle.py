#!/usr/bin/python3
"""Writes temporal_oracle_cases.inc: expected temporal results computed with
Python's datetime, zoneinfo (the system tz database) and dateutil.

Run from anywhere:  /usr/bin/python3 tests/cpp/temporal/gen_temporal_oracle.py
The output is committed; rerun it after a tzdata update changes zone rules.
"""
import datetime as dt
import os
import random
from zoneinfo import ZoneInfo

from dateutil.relativedelta import relativedelta

UTC = dt.timezone.utc
rng = random.Random(21)
out = []


def q(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def year_text(y):
    if 0 <= y <= 9999:
        return f"{y:04d}"
    return ("-" if y < 0 else "+") + f"{abs(y):04d}"


def time_text(t):
    s = f"{t.hour:02d}:{t.minute:02d}"
    if t.microsecond:
        s += f":{t.second:02d}." + f"{t.microsecond * 1000:09d}".rstrip("0")
    elif t.second:
        s += f":{t.second:02d}"
    return s


def offset_text(seconds):
    if seconds == 0:
        return "Z"
    sign = "-" if seconds < 0 else "+"
    a = abs(seconds)
    s = f"{sign}{a // 3600:02d}:{a % 3600 // 60:02d}"
    if a % 60:
        s += f":{a % 60:02d}"
    return s


def duration_text(months, days, nanos):
    """The canonical text of a duration (months, days, total nanoseconds)."""
    y = int(months / 12)
    m = months - 12 * y
    s = "P"
    if y:
        s += f"{y}Y"
    if m:
        s += f"{m}M"
    if days:
        s += f"{days}D"
    neg = nanos < 0
    a = abs(nanos)
    h, i, sec, n = a // 3_600_000_000_000, a // 60_000_000_000 % 60, a // 10**9 % 60, a % 10**9
    sg = (lambda v: -v if neg else v)
    if h or i or sec or n:
        s += "T"
        if h:
            s += f"{sg(h)}H"
        if i:
            s += f"{sg(i)}M"
        if n:
            s += ("-" if neg else "") + f"{sec}." + f"{n:09d}".rstrip("0") + "S"
        elif sec:
            s += f"{sg(sec)}S"
    return "PT0S" if s == "P" else s


# Years outside Python's 1..9999: the Gregorian calendar repeats every 400
# years (146097 days, exactly 20871 weeks), so any date is a date of
# 2000..2399 moved by whole cycles.
def shifted(y, m, d):
    k = (y - 2000) // 400
    return dt.date(y - 400 * k, m, d), k


def epoch_days(y, m, d):
    base, k = shifted(y, m, d)
    return (base - dt.date(1970, 1, 1)).days + 146097 * k


def date_fields(y, m, d):
    base, k = shifted(y, m, d)
    iso = base.isocalendar()
    doy = base.timetuple().tm_yday
    first_q = dt.date(base.year, (m - 1) // 3 * 3 + 1, 1)
    return [y, m, d, (m - 1) // 3 + 1, iso[2], (base - first_q).days + 1, doy, iso[1],
            iso[0] + 400 * k, epoch_days(y, m, d)]


# ---- Date fields, ISO weeks, ordinal days, quarters ----
dates = []
for year in list(range(2003, 2012)) + [1, 1600, 1900, 2000, 2100, 9999]:
    for md in [(1, 1), (1, 2), (1, 3), (1, 4), (12, 28), (12, 29), (12, 30), (12, 31),
               (2, 28), (3, 31), (4, 1), (6, 30), (7, 1), (9, 30), (10, 1)]:
        if year == 9999 and md[0] == 12 and md[1] > 28:
            continue
        dates.append((year, *md))
for _ in range(60):
    o = rng.randrange(dt.date(1, 1, 1).toordinal(), dt.date(9999, 12, 31).toordinal())
    d = dt.date.fromordinal(o)
    dates.append((d.year, d.month, d.day))
# Years beyond 0..9999 that are still ordinary dates.
for y in [0, -1, -5, -400, -262143, 10000, 12345, 262142]:
    for md in [(1, 1), (2, 29) if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else (2, 28),
               (12, 31)]:
        dates.append((y, *md))
out.append("// year, month, day, quarter, dayOfWeek, dayOfQuarter, dayOfYear, week, weekYear, epochDays")
out.append("inline const DateFieldsCase kDateFieldCases[] = {")
for y, m, d in dates:
    text = f"{year_text(y)}-{m:02d}-{d:02d}"
    out.append(f"  {{{q(text)}, {{{', '.join(str(v) for v in date_fields(y, m, d))}}}}},")
out.append("};")

# ---- Date text forms ----
out.append("inline const TextCase kDateTextCases[] = {")
for _ in range(25):
    d = dt.date.fromordinal(rng.randrange(dt.date(1000, 1, 1).toordinal(), dt.date(9999, 1, 1).toordinal()))
    iy, iw, iwd = d.isocalendar()
    doy = d.timetuple().tm_yday
    want = d.isoformat()
    monday = dt.date.fromisocalendar(iy, iw, 1).isoformat()
    for text, expected in [
        (f"{d.year:04d}-{d.month:02d}-{d.day:02d}", want),
        (f"{d.year:04d}{d.month:02d}{d.day:02d}", want),
        (f"{d.year}-{d.month}-{d.day}", want),
        (f"{iy:04d}-W{iw:02d}-{iwd}", want),
        (f"{iy:04d}W{iw:02d}{iwd}", want),
        (f"{iy:04d}-W{iw:02d}", monday),
        (f"{iy:04d}W{iw:02d}", monday),
        (f"{d.year:04d}-{doy:03d}", want),
        (f"{d.year:04d}{doy:03d}", want),
        (f"{d.year:04d}-{d.month:02d}", d.replace(day=1).isoformat()),
        (f"{d.year:04d}{d.month:02d}", d.replace(day=1).isoformat()),
        (f"{d.year:04d}", d.replace(month=1, day=1).isoformat()),
    ]:
        out.append(f"  {{{q(text)}, {q(expected)}}},")
out.append("};")

# ---- Zones: offsets around every transition of 2023-2025, both ways ----
zones = ["Europe/Paris", "America/New_York", "Australia/Lord_Howe", "America/St_Johns",
         "Asia/Kolkata", "Pacific/Chatham", "Europe/London", "America/Sao_Paulo",
         "Australia/Sydney", "Africa/Casablanca"]
out.append("// local date-time, zone, offset text, epochSeconds (fold 0: the offset before a transition), shown local time")
# Every change of 2024 and 2025; local times from before the change to an
# hour after it, so gaps and repeated hours are both crossed.
out.append("inline const ZoneCase kZoneCases[] = {")
for name in zones:
    z = ZoneInfo(name)
    start = dt.datetime(2024, 1, 1, tzinfo=UTC)
    prev = start.astimezone(z).utcoffset()
    t = start
    while t.year < 2026:
        t += dt.timedelta(minutes=30)
        off = t.astimezone(z).utcoffset()
        if off == prev:
            continue
        # Local wall times just before, inside and just after the change.
        local_before = (t - dt.timedelta(minutes=1)).astimezone(z).replace(tzinfo=None)
        probes = {local_before, local_before + dt.timedelta(minutes=1)}
        gap_or_overlap = abs(off - prev)
        shift = int(gap_or_overlap.total_seconds() // 60)
        for k in range(-shift, shift + 61, 20):
            probes.add(local_before + dt.timedelta(minutes=k))
        for local in sorted(probes):
            aware = local.replace(tzinfo=z, fold=0)
            epoch = int((local - dt.datetime(1970, 1, 1)).total_seconds()) - int(aware.utcoffset().total_seconds())
            # A local time in a gap is shown as the one that exists there.
            real = aware.astimezone(UTC).astimezone(z)
            offset = int(real.utcoffset().total_seconds())
            out.append(f"  {{{q(local.strftime('%Y-%m-%dT%H:%M'))}, {q(name)}, {q(offset_text(offset))}, {epoch}, "
                       f"{q(real.strftime('%Y-%m-%dT%H:%M'))}}},")
        prev = off
# Years past the last transition the zone files list (2037): the rule that
# goes on after it still changes the clocks.
for name in zones:
    z = ZoneInfo(name)
    for year in [2038, 2051, 2100, 2404, 9999]:
        for month, day, hour in [(1, 15, 12), (7, 1, 12), (3, 31, 2), (10, 27, 2)]:
            local = dt.datetime(year, month, day, hour, 30)
            aware = local.replace(tzinfo=z)
            epoch = int((local - dt.datetime(1970, 1, 1)).total_seconds()) - int(aware.utcoffset().total_seconds())
            real = aware.astimezone(UTC).astimezone(z)
            offset = int(real.utcoffset().total_seconds())
            out.append(f"  {{{q(local.strftime('%Y-%m-%dT%H:%M'))}, {q(name)}, {q(offset_text(offset))}, {epoch}, "
                       f"{q(real.strftime('%Y-%m-%dT%H:%M'))}}},")
out.append("};")

# ---- Truncation of a local date-time to every unit ----
def trunc(x, unit):
    d = x.date()
    if unit in ("millennium", "century", "decade"):
        step = {"millennium": 1000, "century": 100, "decade": 10}[unit]
        return dt.datetime(max(1, d.year // step * step), 1, 1)
    if unit == "year":
        return dt.datetime(d.year, 1, 1)
    if unit == "weekyear":
        return dt.datetime.combine(dt.date.fromisocalendar(d.isocalendar()[0], 1, 1), dt.time())
    if unit == "quarter":
        return dt.datetime(d.year, (d.month - 1) // 3 * 3 + 1, 1)
    if unit == "month":
        return dt.datetime(d.year, d.month, 1)
    if unit == "week":
        return dt.datetime.combine(d - dt.timedelta(days=d.weekday()), dt.time())
    if unit == "day":
        return dt.datetime.combine(d, dt.time())
    if unit == "hour":
        return x.replace(minute=0, second=0, microsecond=0)
    if unit == "minute":
        return x.replace(second=0, microsecond=0)
    if unit == "second":
        return x.replace(microsecond=0)
    if unit == "millisecond":
        return x.replace(microsecond=x.microsecond // 1000 * 1000)
    return x  # microsecond


def ldt_text(x):
    return f"{year_text(x.year)}-{x.month:02d}-{x.day:02d}T{time_text(x.time())}"


units = ["millennium", "century", "decade", "year", "weekyear", "quarter", "month", "week",
         "day", "hour", "minute", "second", "millisecond", "microsecond"]
out.append("inline const TruncateCase kTruncateCases[] = {")
samples = [dt.datetime(2021, 1, 1, 23, 59, 59, 999999), dt.datetime(2024, 5, 17, 10, 45, 30, 123456),
           dt.datetime(2020, 12, 31, 0, 0, 0, 1), dt.datetime(1999, 3, 31, 12, 0, 0, 500000)]
for _ in range(6):
    o = rng.randrange(dt.date(1100, 1, 1).toordinal(), dt.date(9000, 1, 1).toordinal())
    samples.append(dt.datetime.combine(dt.date.fromordinal(o),
                                       dt.time(rng.randrange(24), rng.randrange(60), rng.randrange(60),
                                               rng.randrange(10**6))))
for x in samples:
    for unit in units:
        out.append(f"  {{{q(unit)}, {q(ldt_text(x))}, {q(ldt_text(trunc(x, unit)))}}},")
out.append("};")

# ---- Month steps with month-end clamping, and day steps ----
out.append("inline const StepCase kStepCases[] = {")
for start in [dt.date(2024, 1, 31), dt.date(2023, 1, 31), dt.date(2024, 2, 29), dt.date(2024, 3, 31),
              dt.date(1999, 12, 31), dt.date(2000, 5, 31)]:
    for months in [-25, -13, -12, -1, 1, 2, 3, 11, 12, 13, 48]:
        end = start + relativedelta(months=months)
        out.append(f"  {{{q(start.isoformat())}, {q(duration_text(months, 0, 0))}, {q(end.isoformat())}}},")
for _ in range(15):
    start = dt.date.fromordinal(rng.randrange(dt.date(1000, 1, 1).toordinal(), dt.date(9000, 1, 1).toordinal()))
    months, days = rng.randrange(-300, 300), rng.randrange(-2000, 2000)
    end = start + relativedelta(months=months) + dt.timedelta(days=days)
    out.append(f"  {{{q(start.isoformat())}, {q(duration_text(months, days, 0))}, {q(end.isoformat())}}},")
out.append("};")

# ---- duration.between and friends on local date-times ----
out.append("// a, b, between, inMonths, inDays, inSeconds")
out.append("inline const BetweenCase kBetweenCases[] = {")
pairs = [(dt.datetime(2024, 1, 31), dt.datetime(2024, 3, 1)),
         (dt.datetime(2024, 1, 1, 10), dt.datetime(2024, 2, 1, 9)),
         (dt.datetime(2015, 1, 31), dt.datetime(2015, 2, 28)),
         (dt.datetime(2015, 1, 1, 12), dt.datetime(2015, 1, 2, 11)),
         (dt.datetime(2024, 1, 31, 12), dt.datetime(2024, 2, 29, 11))]
for _ in range(40):
    a = dt.datetime(2000, 1, 1) + dt.timedelta(seconds=rng.randrange(0, 30 * 365 * 86400),
                                               microseconds=rng.choice([0, 0, rng.randrange(10**6)]))
    b = a + dt.timedelta(seconds=rng.randrange(0, rng.choice([86400 * 3, 86400 * 70, 86400 * 2000])),
                         microseconds=rng.choice([0, rng.randrange(10**6)]))
    pairs.append((a, b))


def nanos(td):
    return (td.days * 86400 + td.seconds) * 10**9 + td.microseconds * 1000


for a, b in pairs:
    for x, y, sign in [(a, b, 1), (b, a, -1)]:
        rd = relativedelta(b, a)  # computed forwards; the backwards result is its negation
        months = sign * (rd.years * 12 + rd.months)
        rest = sign * (rd.days * 86400 * 10**9 + (rd.hours * 3600 + rd.minutes * 60 + rd.seconds) * 10**9 +
                       rd.microseconds * 1000)
        days = sign * rd.days
        rest_time = rest - days * 86400 * 10**9
        # Whole months of the dates alone: times of day do not count.
        rd_dates = relativedelta(y.date(), x.date())
        in_months = rd_dates.years * 12 + rd_dates.months
        total = nanos(y - x)
        in_days = total // (86400 * 10**9)
        out.append(f"  {{{q(ldt_text(x))}, {q(ldt_text(y))}, {q(duration_text(months, days, rest_time))}, "
                   f"{q(duration_text(in_months, 0, 0))}, {q(duration_text(0, in_days, 0))}, "
                   f"{q(duration_text(0, 0, total))}}},")
out.append("};")

# ---- Zoned differences: instants ----
out.append("// a, b (zoned date-time texts), inSeconds, a - b")
out.append("inline const ZonedDiffCase kZonedDiffCases[] = {")
zoned = []
for _ in range(20):
    name_a, name_b = rng.choice(zones), rng.choice(zones)
    a = dt.datetime(2024, 1, 1) + dt.timedelta(minutes=15 * rng.randrange(0, 4 * 24 * 366))
    b = a + dt.timedelta(minutes=15 * rng.randrange(-4 * 24 * 40, 4 * 24 * 40))
    za, zb = a.replace(tzinfo=ZoneInfo(name_a)), b.replace(tzinfo=ZoneInfo(name_b))
    # Only unambiguous wall times, so both sides read the same instant.
    if za.utcoffset() != za.replace(fold=1).utcoffset() or zb.utcoffset() != zb.replace(fold=1).utcoffset():
        continue
    ta = f"{a.strftime('%Y-%m-%dT%H:%M')}[{name_a}]"
    tb = f"{b.strftime('%Y-%m-%dT%H:%M')}[{name_b}]"
    total = nanos(zb.astimezone(UTC) - za.astimezone(UTC))
    diff = -total
    days = int(diff / (86400 * 10**9))
    out.append(f"  {{{q(ta)}, {q(tb)}, {q(duration_text(0, 0, total))}, "
               f"{q(duration_text(0, days, diff - days * 86400 * 10**9))}}},")
out.append("};")

# ---- Epoch conversions ----
out.append("inline const EpochCase kEpochCases[] = {")
for s in [0, -1, 1, 59, 86399, 86400, -86400, -86401, 951782400, 1709251199, -62135596800,
          253402300799] + [rng.randrange(-62135596800, 253402300799) for _ in range(15)]:
    x = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=s)
    out.append(f"  {{{s}, {q(ldt_text(x) + 'Z')}}},")
out.append("};")

# ---- Day counts of years far beyond 9999 ----
out.append("// wide dates: text, epochDays, dayOfWeek, dayOfYear")
out.append("inline const WideDateCase kWideDateCases[] = {")
for y in [262143, 300000, 999999999, 10**15, -262144, -10**12]:
    for m, d in [(1, 1), (2, 28), (12, 31)]:
        base, _ = shifted(y, m, d)
        days = epoch_days(y, m, d)
        text = year_text(y) + f"-{m:02d}-{d:02d}"
        dow = (days + 3) % 7 + 1
        doy = base.timetuple().tm_yday
        out.append(f"  {{{q(text)}, {days}, {dow}, {doy}}},")
out.append("};")

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "temporal_oracle_cases.inc")
with open(path, "w") as f:
    f.write("// Generated by gen_temporal_oracle.py from Python's datetime, zoneinfo and dateutil.\n")
    f.write("// Do not edit by hand.\n")
    f.write("\n".join(out) + "\n")
print(path, len(out), "lines")
