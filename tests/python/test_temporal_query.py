"""Temporal values through query: CREATE stores what the temporal functions
compute, and get_node reads it back. Expected values come from Python's
datetime and zoneinfo (the system tz database)."""
import datetime as dt
import json
from zoneinfo import ZoneInfo


def stored(db, expression):
    db.query("CREATE (:T {v: " + expression + "})")
    (node,) = [json.loads(db.get_node(i)) for i in range(8) if db.get_node(i)]
    return node["v"]


def iso_offset(aware):
    seconds = int(aware.utcoffset().total_seconds())
    if seconds == 0:
        return "Z"
    sign = "-" if seconds < 0 else "+"
    return f"{sign}{abs(seconds) // 3600:02d}:{abs(seconds) % 3600 // 60:02d}"


def test_zoned_texts_follow_the_tz_database(db):
    # A skipped local time names the instant after the gap (fold 0: the
    # offset before the change, so the clock reads later), a repeated one
    # the earlier instant; construction, truncation and arithmetic alike.
    cases = [  # (expression, the local time it names, zone)
        ("datetime('2024-03-31T02:30[Europe/Paris]')", "2024-03-31T02:30", "Europe/Paris"),
        ("datetime('2024-10-27T02:30[Europe/Paris]')", "2024-10-27T02:30", "Europe/Paris"),
        ("datetime('2024-03-10T02:30[America/New_York]')", "2024-03-10T02:30", "America/New_York"),
        ("datetime('2060-07-01T12:00[Australia/Sydney]')", "2060-07-01T12:00", "Australia/Sydney"),
        ("datetime({year: 2024, month: 3, day: 31, hour: 2, minute: 15, timezone: 'Europe/Paris'})",
         "2024-03-31T02:15", "Europe/Paris"),
        ("datetime.truncate('day', datetime('2024-09-08T12:00[America/Santiago]'))",
         "2024-09-08T00:00", "America/Santiago"),
        ("datetime('2024-03-30T02:30[Europe/Paris]') + duration('P1D')", "2024-03-31T02:30",
         "Europe/Paris"),
        ("datetime('2024-04-01T02:30[Europe/Paris]') - duration('P1D')", "2024-03-31T02:30",
         "Europe/Paris"),
    ]
    value = stored(db, "[" + ", ".join(f"toString({e})" for e, _, _ in cases) + "]")
    expected = []
    for _, local, zone in cases:
        aware = dt.datetime.fromisoformat(local).replace(tzinfo=ZoneInfo(zone))
        real = aware.astimezone(dt.timezone.utc).astimezone(ZoneInfo(zone))
        expected.append(f"{real.strftime('%Y-%m-%dT%H:%M')}{iso_offset(real)}[{zone}]")
    assert value == expected


def test_comparisons_and_rulings(db):
    value = stored(db, """[
        duration('P1D') = duration('P-1D'),
        duration('P-1D') < duration('P1D'),
        date('-0010-01-01') < date('-0005-01-01'),
        date('+10000-01-01') > date('9999-12-31'),
        datetime('2024-01-01T01:00+01:00') = datetime('2024-01-01T00:00Z'),
        toString(duration.inSeconds(datetime('2024-01-01T00:00+01:00'), datetime('2024-01-01T00:00Z'))),
        toString(duration.between(date('2024-01-31'), date('2024-03-01'))),
        toString(duration.inMonths(localdatetime('2024-01-31T23:00'), localdatetime('2024-02-29T01:00'))),
        toString(duration.inMonths(localdatetime('2024-02-29T01:00'), localdatetime('2024-01-31T23:00'))),
        toString(date.truncate('week', date('2024-05-17'), {dayOfWeek: 3})),
        toString(datetime.fromepochmillis(-1)),
        date('2015-W30-2').ordinalDay
    ]""")
    assert value == [False, True, True, True, True, "PT1H", "P1M1D", "P1M", "PT0S", "2024-05-15",
                     "1969-12-31T23:59:59.999Z", dt.date(2015, 7, 21).timetuple().tm_yday]


def test_clocks_are_fixed_for_one_query(db):
    value = stored(db, "[datetime() = datetime.statement(), date() = date.realtime(), "
                       "date.statement(null) IS NULL, toString(date())]")
    assert value[:3] == [True, True, True]
    today = dt.datetime.now(dt.timezone.utc).date()
    assert value[3] in (today.isoformat(), (today - dt.timedelta(days=1)).isoformat())
