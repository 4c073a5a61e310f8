#!/usr/bin/env python3
"""Compares Corvane's password-strength estimator with the zxcvbn reference.

Builds the estimator_cli target (tools/estimator_cli.cpp) in an existing build,
generates a deterministic corpus of varied passwords (common passwords, words
with digits, keyboard walks, dates, names, random strings, passphrases, l33t,
repeats, sequences), scores each with both, and reports the agreement rate of
the scores overall and by kind, plus the agreement of the guesses and the
warnings. A second corpus holds long inputs, repetitive and random, of 100 to
400 characters; the reference needs seconds for each long random one.

    tools/compare_estimator.py [--build-dir build] [--count 3000] [--long-count 120] [--seed 4] [--show 20]

The reference is Debian's python3-zxcvbn, used as a black box; it is a
developer tool, not a build or test dependency.
"""

import argparse
import os
import random
import subprocess
import sys

try:
    from zxcvbn import zxcvbn
    from zxcvbn import adjacency_graphs, frequency_lists
except ImportError:
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from zxcvbn import zxcvbn
    from zxcvbn import adjacency_graphs, frequency_lists

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# The reference's warnings by the identifiers of our own.
WARNING_CODES = {
    "This is a top-10 common password.": "top10_password",
    "This is a top-100 common password.": "top100_password",
    "This is a very common password.": "common_password",
    "This is similar to a commonly used password.": "similar_to_common_password",
    "A word by itself is easy to guess.": "word_by_itself",
    "Names and surnames by themselves are easy to guess.": "name_by_itself",
    "Common names and surnames are easy to guess.": "common_names",
    "Straight rows of keys are easy to guess.": "straight_row",
    "Short keyboard patterns are easy to guess.": "short_keyboard_pattern",
    'Repeats like "aaa" are easy to guess.': "repeated_character",
    'Repeats like "abcabcabc" are only slightly harder to guess than "abc".': "repeated_pattern",
    'Sequences like "abc" or "6543" are easy to guess.': "sequence",
    "Recent years are easy to guess.": "recent_year",
    "Dates are often easy to guess.": "date",
    "": "-",
}

# The bound on guesses past the exhaustive length (kLongPasswordBound).
BOUND_LOG10 = 32

L33T = {"a": "4@", "e": "3", "i": "1!", "l": "1", "o": "0", "s": "$5", "t": "7+", "g": "9", "b": "8", "z": "2"}


def build_cli(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        sys.exit("no %s/CMakeCache.txt: configure the project first" % build_dir)
    subprocess.run(["cmake", "--build", build_dir, "--target", "estimator_cli"], check=True)
    return os.path.join(build_dir, "core", "estimator_cli")


def corpus(count, seed):
    rng = random.Random(seed)
    lists = frequency_lists.FREQUENCY_LISTS
    passwords = lists["passwords"]
    english = lists["english_wikipedia"]
    names = lists["male_names"] + lists["female_names"]
    surnames = lists["surnames"]
    qwerty = adjacency_graphs.ADJACENCY_GRAPHS["qwerty"]
    keypad = adjacency_graphs.ADJACENCY_GRAPHS["keypad"]

    def word(pool, top=None):
        return rng.choice(pool[:top] if top else pool)

    def digits(k):
        return "".join(rng.choice("0123456789") for _ in range(k))

    def walk(graph, length, turn_chance):
        key = rng.choice(sorted(graph.keys()))
        out = [key]
        direction = rng.randrange(len(graph[key]))
        while len(out) < length:
            cells = graph[out[-1]]
            if rng.random() < turn_chance or not cells[direction]:
                choices = [d for d, c in enumerate(cells) if c]
                direction = rng.choice(choices)
            cell = cells[direction]
            out.append(cell[1] if len(cell) > 1 and rng.random() < 0.15 else cell[0])
        return "".join(out)

    def date():
        d, m, y = rng.randint(1, 31), rng.randint(1, 12), rng.randint(1940, 2030)
        sep = rng.choice(["", "", "/", "-", ".", "_", " "])
        fmt = rng.randrange(4)
        dd, mm = ("%02d" % d, "%02d" % m) if rng.random() < 0.6 else (str(d), str(m))
        yy = str(y) if rng.random() < 0.6 else "%02d" % (y % 100)
        parts = [[dd, mm, yy], [mm, dd, yy], [yy, mm, dd], [dd, mm, yy]][fmt]
        return sep.join(parts)

    def leet(w):
        out = []
        for ch in w:
            if ch in L33T and rng.random() < 0.6:
                out.append(rng.choice(L33T[ch]))
            else:
                out.append(ch)
        return "".join(out)

    def capitalise(w):
        r = rng.random()
        if r < 0.3:
            return w.capitalize()
        if r < 0.4:
            return w.upper()
        return w

    kinds = {
        "common": lambda: word(passwords, 100) if rng.random() < 0.4 else word(passwords),
        "word+digits": lambda: capitalise(word(english, 5000)) + digits(rng.randint(1, 4)),
        "keyboard": lambda: walk(qwerty, rng.randint(4, 14), 0.2) if rng.random() < 0.8 else walk(keypad, rng.randint(4, 10), 0.3),
        "date": date,
        "name": lambda: capitalise(word(names)) + rng.choice(["", word(surnames, 2000), str(rng.randint(1950, 2020)), digits(2)]),
        "random": lambda: "".join(rng.choice(rng.choice([
            "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+", "0123456789"]))
            for _ in range(rng.randint(4, 20))),
        "passphrase": lambda: rng.choice([" ", "-", "", "."]).join(word(english, rng.choice([2000, 10000, 30000]))
                                                                   for _ in range(rng.randint(2, 5))),
        "l33t": lambda: leet(word(passwords, 5000) if rng.random() < 0.5 else word(english, 5000)) + (digits(rng.randint(0, 3))),
        "repeat+sequence": lambda: rng.choice([
            lambda: rng.choice("ab1!zZ") * rng.randint(3, 14),
            lambda: word(english, 3000) * rng.randint(2, 4),
            lambda: "".join(chr(ord(rng.choice("adkq1")) + k * rng.choice([1, 2, -1])) for k in range(rng.randint(3, 9))),
            lambda: word(english, 3000) + "".join(str((k + rng.randint(0, 5)) % 10) for k in range(4)),
        ])(),
        "long": lambda: "".join(rng.choice([
            lambda: capitalise(word(english, 30000)), lambda: digits(rng.randint(1, 6)), lambda: date(),
            lambda: walk(qwerty, rng.randint(3, 8), 0.2), lambda: rng.choice("!@#$%&*.-_ "), lambda: leet(word(passwords, 3000)),
        ])() for _ in range(rng.randint(6, 14))),
        "unicode": lambda: rng.choice(["", "é", "ü", "ß", "ø", "ñ", "€", "日本", "пароль"]).join(
            [capitalise(word(english, 10000)), digits(rng.randint(0, 4))]) + rng.choice(["", "à", "ç", "😀"]),
        "mixed": lambda: capitalise(word(english, 20000)) + rng.choice(["!", "@", "#", "."]) + word(surnames, 5000) + digits(rng.randint(0, 4)),
    }
    names_order = list(kinds.keys())
    items = []
    seen = set()
    while len(items) < count:
        kind = names_order[len(items) % len(names_order)]
        pw = kinds[kind]()
        if "\n" in pw or pw in seen:
            continue
        seen.add(pw)
        items.append((kind, pw))
    return items


def long_corpus(count, seed):
    """Repetitive and random inputs of 100 to 400 characters, after the three
    that only the first 100 characters were once matched on."""
    rng = random.Random(seed)
    lists = frequency_lists.FREQUENCY_LISTS
    qwerty = sorted(adjacency_graphs.ADJACENCY_GRAPHS["qwerty"].keys())
    alphabets = ["abcdefghijklmnopqrstuvwxyz", "0123456789", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+"]

    def cut(block, n):
        return (block * (n // len(block) + 1))[:n]

    def block():
        return rng.choice([
            lambda: rng.choice("ab1!zZ ."),
            lambda: rng.choice(lists["passwords"][:1000]),
            lambda: rng.choice(lists["english_wikipedia"][:5000]) + rng.choice(["", " ", "1", "!"]),
            lambda: "".join(rng.choice(qwerty) for _ in range(rng.randint(2, 12))),
            lambda: "".join(rng.choice(rng.choice(alphabets)) for _ in range(rng.randint(5, 40))),
        ])()

    def repetitive(n):
        return rng.choice([
            lambda: cut(block(), n),
            lambda: cut(block(), n - 4) + "".join(rng.choice("0123456789") for _ in range(4)),
            lambda: rng.choice(lists["english_wikipedia"][:5000]).capitalize() + cut(block(), n),
            lambda: cut(block(), n // 2) + cut(block(), n - n // 2),
        ])()[:n]

    items = [("long repeat", "a" * 105), ("long repeat", "a" * 110), ("long repeat", cut("password", 101))]
    seen = set(pw for _, pw in items)
    while len(items) < count:
        n = rng.randint(100, 400)
        if len(items) % 2:
            kind, pw = "long repeat", repetitive(n)
        else:
            kind, pw = "long random", "".join(rng.choice(rng.choice(alphabets)) for _ in range(n))
        if pw in seen or len(pw) < 100:
            continue
        seen.add(pw)
        items.append((kind, pw))
    return items


CONTEXT = ["Marie.Dupont@example.fr", "marie", "dupont", "corvane", "1985"]


def context_corpus(count, seed):
    rng = random.Random(seed)
    english = frequency_lists.FREQUENCY_LISTS["english_wikipedia"]
    parts = ["marie", "Marie", "dupont", "DUPONT", "corvane", "c0rv4ne", "m4r1e", "1985", "85", "enapvroc"]
    items = []
    while len(items) < count:
        pw = "".join(rng.choice(parts + [rng.choice(english[:5000]), "!", "2024"]) for _ in range(rng.randint(1, 4)))
        if pw not in items:
            items.append(pw)
    return items


def run_cli(cli, passwords, context=()):
    feed = "".join(pw + "\n" for pw in passwords).encode("utf-8")
    out = subprocess.run([cli] + list(context), input=feed, stdout=subprocess.PIPE, check=True).stdout
    lines = out.decode("utf-8").splitlines()
    if len(lines) != len(passwords):
        sys.exit("the estimator answered %d lines for %d passwords" % (len(lines), len(passwords)))
    return lines


def compare(items, ours, show):
    """Agreement of our lines with the reference on (kind, password) items;
    prints up to `show` disagreements and returns the counts."""
    stats = {"n": len(items), "score": 0, "guess": 0, "warning": 0, "known": 0, "bound": 0, "shown": 0, "per_kind": {}}
    for (kind, pw), line in zip(items, ours):
        fields = line.split("\t")
        our_score, our_log10, our_warning, our_sequence = int(fields[0]), float(fields[1]), fields[2], fields[4]
        ref = zxcvbn(pw)
        ref_log10 = float(ref["guesses_log10"])
        ref_warning = WARNING_CODES.get(ref["feedback"]["warning"], "?" + ref["feedback"]["warning"])
        ok = our_score == ref["score"]
        wok = our_warning == ref_warning
        # The Python port gives no warning for a single English word where the
        # published method says "A word by itself is easy to guess"; we follow the method.
        if not wok and our_warning == "word_by_itself" and ref_warning == "-":
            stats["known"] += 1
            wok = None
        gok = abs(our_log10 - ref_log10) < 1e-3
        # Past the exhaustive length, a password with no sequence below the
        # bound is given the bound: fewer guesses than the reference, never more.
        at_bound = not gok and our_sequence == "" and abs(our_log10 - BOUND_LOG10) < 1e-9 and ref_log10 >= BOUND_LOG10
        stats["score"] += ok
        stats["guess"] += gok
        stats["bound"] += at_bound
        stats["warning"] += bool(wok)
        total, agree = stats["per_kind"].get(kind, (0, 0))
        stats["per_kind"][kind] = (total + 1, agree + ok)
        if (not ok or wok is False or not (gok or at_bound)) and stats["shown"] < show:
            stats["shown"] += 1
            ref_seq = " ".join("%s:%d-%d" % (m["pattern"], m["i"], m["j"] + 1) for m in ref["sequence"])
            print("%-16s %-24r ours %d %-26s | ref %d %-26s log10 %.4f vs %.4f" % (
                kind, pw, our_score, our_warning, ref["score"], ref_warning, our_log10, ref_log10))
            print("%16s ours %s\n%16s ref  %s" % ("", our_sequence, "", ref_seq))
    return stats


def report(stats, title):
    n = stats["n"]
    print("%s:" % title)
    for kind, (total, agree) in stats["per_kind"].items():
        print("  %-16s %4d/%4d  %.1f%%" % (kind, agree, total, 100.0 * agree / total))
    print("  score agreement:   %d/%d = %.2f%%" % (stats["score"], n, 100.0 * stats["score"] / n))
    print("  guess agreement:   %d/%d = %.2f%% (log10 within 0.001)" % (stats["guess"], n, 100.0 * stats["guess"] / n))
    if stats["bound"]:
        print("                     %d more at the bound of 10^%g, where the reference gives more" % (stats["bound"], BOUND_LOG10))
    print("  warning agreement: %d/%d = %.2f%% (%d more where the Python port omits the single-word warning)" % (
        stats["warning"], n, 100.0 * stats["warning"] / n, stats["known"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--long-count", type=int, default=120)
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--show", type=int, default=20, help="disagreements to print")
    args = parser.parse_args()

    cli = build_cli(args.build_dir)
    items = corpus(args.count, args.seed)
    ordinary = compare(items, run_cli(cli, [pw for _, pw in items]), args.show)
    shown = ordinary["shown"]

    context_items = context_corpus(500, args.seed)
    context_agree = 0
    for pw, line in zip(context_items, run_cli(cli, context_items, CONTEXT)):
        ref = zxcvbn(pw, user_inputs=CONTEXT)
        if int(line.split("\t")[0]) == ref["score"]:
            context_agree += 1
        elif shown < args.show:
            shown += 1
            print("context          %-24r ours %s | ref %d" % (pw, line, ref["score"]))

    long_items = long_corpus(args.long_count, args.seed)
    long = compare(long_items, run_cli(cli, [pw for _, pw in long_items]), max(0, args.show - shown))

    print()
    report(ordinary, "ordinary passwords")
    print("  with context words %s: %d/%d = %.2f%%" % (
        CONTEXT, context_agree, len(context_items), 100.0 * context_agree / len(context_items)))
    report(long, "long inputs, 100 to 400 characters")


if __name__ == "__main__":
    main()
