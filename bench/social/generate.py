"""Seeded generator of the social-network benchmark data set.

Five node tables and five relationship tables, written as CSV files with a
header line into one directory:

  persons.csv    id,name,gender,birthday,age,isMarried
  cities.csv     id,city,state,country,lat,lng,population
  states.csv     id,state,country
  countries.csv  id,country
  interests.csv  id,interest
  follows.csv    from,to      Person -> Person, about 23 per person, skewed
  lives_in.csv   from,to      Person -> City, one per person
  has_interest.csv from,to    Person -> Interest, one to five per person
  city_in.csv    from,to      City -> State
  state_in.csv   from,to      State -> Country

Two shapes share these tables. "own" (the default) has ten countries and a
city count that grows with the scale. "public" follows the public social
benchmark's counts whatever the scale: 3 countries, 273 states, 7,117
cities and 41 interests, about 23.5 follows and 2.5 interests per person;
most cities and states lie in the United States.

Ids are 1-based within each table. The same seed, scale and shape always
give the same files byte for byte. Follow targets and home cities are drawn with a
Zipf-like weight, so a few persons are followed by many and a few cities are
home to many; the named places and interests the multi-hop queries ask about
(London in the United Kingdom, the United States, Tennis, Fine Dining,
Photography) are always present.

Usage: generate.py OUT_DIR [--persons N] [--seed S] [--shape own|public]
"""
import argparse
import csv
import os
import random

SCALES = {"1k": 1_000, "10k": 10_000, "100k": 100_000}
SHAPES = ("own", "public")

# (country, [(state, [named cities])]); further states and cities are made up.
PLACES = [
    ("United States", [("California", ["Los Angeles", "San Francisco", "San Diego"]),
                       ("New York", ["New York City", "Buffalo"]),
                       ("Texas", ["Houston", "Austin", "Dallas"]),
                       ("Florida", ["Miami", "Orlando"]),
                       ("Illinois", ["Chicago"])]),
    ("United Kingdom", [("England", ["London", "Manchester", "Birmingham"]),
                        ("Scotland", ["Edinburgh", "Glasgow"]),
                        ("Wales", ["Cardiff"])]),
    ("Canada", [("Ontario", ["Toronto", "Ottawa"]), ("Quebec", ["Montreal"]),
                ("British Columbia", ["Vancouver"])]),
    ("Germany", [("Bavaria", ["Munich"]), ("Berlin", ["Berlin"]), ("Hamburg", ["Hamburg"])]),
    ("France", [("Ile-de-France", ["Paris"]), ("Provence", ["Marseille"])]),
    ("India", [("Maharashtra", ["Mumbai", "Pune"]), ("Karnataka", ["Bangalore"]),
               ("Delhi", ["New Delhi"])]),
    ("Brazil", [("Sao Paulo", ["Sao Paulo"]), ("Rio de Janeiro", ["Rio de Janeiro"])]),
    ("Australia", [("New South Wales", ["Sydney"]), ("Victoria", ["Melbourne"])]),
    ("Japan", [("Tokyo", ["Tokyo"]), ("Osaka", ["Osaka"])]),
    ("Mexico", [("Jalisco", ["Guadalajara"]), ("Mexico City", ["Mexico City"])]),
]

INTERESTS = [
    "Tennis", "Fine Dining", "Photography", "Hiking", "Cooking", "Reading", "Chess",
    "Cycling", "Running", "Swimming", "Yoga", "Painting", "Music", "Guitar", "Piano",
    "Gardening", "Travel", "Movies", "Board Games", "Video Games", "Football",
    "Basketball", "Baseball", "Golf", "Skiing", "Surfing", "Climbing", "Dancing",
    "Writing", "Poetry", "Astronomy", "Birdwatching", "Fishing", "Knitting",
    "Woodworking", "Wine Tasting", "Coffee", "Baking", "Sailing", "Volunteering",
]

FIRST = [
    "Alice", "Bob", "Carla", "David", "Elena", "Farid", "Grace", "Hugo", "Ines", "Jamal",
    "Kira", "Liam", "Maya", "Noah", "Olga", "Pedro", "Quinn", "Rosa", "Sami", "Tara",
    "Uma", "Victor", "Wendy", "Xavier", "Yara", "Zane", "Amir", "Bianca", "Chen", "Dana",
]
LAST = [
    "Smith", "Garcia", "Muller", "Rossi", "Tanaka", "Kowalski", "Silva", "Dubois",
    "Nguyen", "Patel", "Kim", "Ivanova", "Hansen", "Okafor", "Cohen", "Larsen",
    "Moreau", "Schmidt", "Lopez", "Brown", "Wilson", "Khan", "Sato", "Costa",
]

REFERENCE_YEAR = 2024  # ages are counted at 1 January of this year
FOLLOWS_MEAN = 23  # of the exponential draw; the counts average about 23.5


def zipf_cum_weights(n, s=1.0):
    """Cumulative weights of ranks 1..n proportional to 1 / rank^s."""
    total = 0.0
    out = []
    for r in range(1, n + 1):
        total += 1.0 / (r ** s)
        out.append(total)
    return out


def make_places(rng, persons):
    """Countries, states and cities; the number of cities grows with the scale."""
    n_cities = min(7000, max(60, persons // 15))
    countries, states, cities = [], [], []
    for country, named_states in PLACES:
        countries.append(country)
        for state, named in named_states:
            states.append((state, country))
            for city in named:
                cities.append((city, len(states)))
    # Made-up states (two per country) and cities fill up to the target count.
    for country, _ in PLACES:
        for k in range(2):
            states.append((f"{country} Region {k + 1}", country))
    while len(cities) < n_cities:
        state_id = rng.randrange(1, len(states) + 1)
        cities.append((f"Town {len(cities) + 1}", state_id))
    return countries, states, cities


# The public shape: (country, named states with named cities, states in
# all, share of the cities).
PUBLIC_COUNTRIES = [
    ("United States", [("California", ["Los Angeles", "San Francisco", "San Diego"]),
                       ("New York", ["New York City", "Buffalo"]),
                       ("Texas", ["Houston", "Austin", "Dallas"]),
                       ("Illinois", ["Chicago"])], 51, 0.70),
    ("United Kingdom", [("England", ["London", "Manchester", "Birmingham"]),
                        ("Scotland", ["Edinburgh", "Glasgow"]),
                        ("Wales", ["Cardiff"])], 209, 0.22),
    ("Canada", [("Ontario", ["Toronto", "Ottawa"]), ("Quebec", ["Montreal"]),
                ("British Columbia", ["Vancouver"])], 13, 0.08),
]
PUBLIC_CITIES = 7_117
PUBLIC_INTEREST_EXTRA = ["Kayaking"]  # the 41st


def make_public_places(rng):
    """Countries, states and cities of the public shape."""
    countries, states, cities = [], [], []
    for country, named_states, n_states, share in PUBLIC_COUNTRIES:
        countries.append(country)
        first_state = len(states) + 1
        for state, named in named_states:
            states.append((state, country))
            for city in named:
                cities.append((city, len(states)))
        for k in range(n_states - len(named_states)):
            states.append((f"{country} Region {k + 1}", country))
        want = round(PUBLIC_CITIES * share)
        have = sum(1 for _, sid in cities if sid >= first_state)
        for _ in range(want - have):
            cities.append((f"Town {len(cities) + 1}", rng.randrange(first_state, len(states) + 1)))
    while len(cities) < PUBLIC_CITIES:
        cities.append((f"Town {len(cities) + 1}", rng.randrange(1, len(states) + 1)))
    del cities[PUBLIC_CITIES:]
    return countries, states, cities


def write_csv(path, header, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerows(rows)


def generate(out_dir, persons, seed=42, shape="own"):
    if shape not in SHAPES:
        raise ValueError(f"unknown shape {shape!r}; known: {', '.join(SHAPES)}")
    public = shape == "public"
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)

    countries, states, cities = make_public_places(rng) if public else make_places(rng, persons)
    interests = INTERESTS + PUBLIC_INTEREST_EXTRA if public else INTERESTS
    country_id = {c: i + 1 for i, c in enumerate(countries)}
    write_csv(os.path.join(out_dir, "countries.csv"), ["id", "country"],
              [(i + 1, c) for i, c in enumerate(countries)])
    write_csv(os.path.join(out_dir, "states.csv"), ["id", "state", "country"],
              [(i + 1, s, c) for i, (s, c) in enumerate(states)])
    city_rows = []
    for i, (city, state_id) in enumerate(cities):
        state, country = states[state_id - 1]
        lat = round(rng.uniform(-60.0, 70.0), 4)
        lng = round(rng.uniform(-180.0, 180.0), 4)
        population = rng.randrange(5_000, 10_000_000)
        city_rows.append((i + 1, city, state, country, lat, lng, population))
    write_csv(os.path.join(out_dir, "cities.csv"),
              ["id", "city", "state", "country", "lat", "lng", "population"], city_rows)
    write_csv(os.path.join(out_dir, "interests.csv"), ["id", "interest"],
              [(i + 1, name) for i, name in enumerate(interests)])
    write_csv(os.path.join(out_dir, "city_in.csv"), ["from", "to"],
              [(i + 1, state_id) for i, (_, state_id) in enumerate(cities)])
    write_csv(os.path.join(out_dir, "state_in.csv"), ["from", "to"],
              [(i + 1, country_id[c]) for i, (_, c) in enumerate(states)])

    person_rows = []
    for pid in range(1, persons + 1):
        name = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
        gender = "male" if rng.random() < 0.5 else "female"
        year = rng.randrange(1950, 2006)
        month = rng.randrange(1, 13)
        day = rng.randrange(1, 29)
        age = REFERENCE_YEAR - year - (0 if (month, day) == (1, 1) else 1)
        married = "true" if rng.random() < 0.45 else "false"
        person_rows.append((pid, name, gender, f"{year:04d}-{month:02d}-{day:02d}", age, married))
    write_csv(os.path.join(out_dir, "persons.csv"),
              ["id", "name", "gender", "birthday", "age", "isMarried"], person_rows)

    # Homes: a Zipf weight over a shuffled city order, so the named cities are
    # not always the biggest; London is forced into the top ranks.
    city_order = list(range(1, len(cities) + 1))
    rng.shuffle(city_order)
    london = next(i + 1 for i, (c, _) in enumerate(cities) if c == "London")
    city_order.remove(london)
    city_order.insert(2, london)
    homes = rng.choices(city_order, cum_weights=zipf_cum_weights(len(city_order)), k=persons)
    write_csv(os.path.join(out_dir, "lives_in.csv"), ["from", "to"],
              ((pid, homes[pid - 1]) for pid in range(1, persons + 1)))

    interest_cum = zipf_cum_weights(len(interests), 0.6)
    interest_order = list(range(1, len(interests) + 1))
    has_interest = []
    for pid in range(1, persons + 1):
        if public:
            # One to four distinct interests, 2.5 on average.
            picks = set()
            want = rng.randrange(1, 5)
            while len(picks) < want:
                picks.add(rng.choices(interest_order, cum_weights=interest_cum)[0])
        else:
            picks = set(rng.choices(interest_order, cum_weights=interest_cum,
                                    k=rng.randrange(1, 6)))
        has_interest.extend((pid, i) for i in sorted(picks))
    write_csv(os.path.join(out_dir, "has_interest.csv"), ["from", "to"], has_interest)

    # Follows: out-degrees spread around the mean, targets Zipf-skewed over a
    # shuffled person order; no self-follows and no repeated pair.
    popularity = list(range(1, persons + 1))
    rng.shuffle(popularity)
    follow_cum = zipf_cum_weights(persons, 0.8)
    with open(os.path.join(out_dir, "follows.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["from", "to"])
        for pid in range(1, persons + 1):
            want = min(persons - 1, int(rng.expovariate(1.0 / FOLLOWS_MEAN)) + 1)
            targets = set()
            draws = rng.choices(popularity, cum_weights=follow_cum, k=want * 2 + 4)
            for t in draws:
                if t != pid:
                    targets.add(t)
                    if len(targets) == want:
                        break
            w.writerows((pid, t) for t in sorted(targets))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--persons", default="1k",
                    help="1k, 10k, 100k or a number of persons")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--shape", choices=SHAPES, default="own")
    args = ap.parse_args()
    n = SCALES.get(args.persons) or int(args.persons)
    generate(args.out_dir, n, args.seed, args.shape)


if __name__ == "__main__":
    main()
