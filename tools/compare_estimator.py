#!/usr/bin/env python3
"""Compares Corvane's password-strength estimator with the zxcvbn reference.

Builds the estimator_cli target (tools/estimator_cli.cpp) in an existing build,
generates a deterministic corpus of varied passwords (common passwords, words
with digits, keyboard walks, dates, names, random strings, passphrases, l33t,
repeats, sequences), scores each with both, and reports the agreement rate of
the scores overall and by kind, plus the agreement of the guesses and the
warnings. A second corpus holds long inputs, repetitive and random, of 100 to
400 characters; the reference needs seconds for each long random one. A third
holds dates, years and sequences written in the decimal digits of other scripts
(Arabic-Indic, fullwidth, Devanagari...) and words with letters whose lower
case is special (the Kelvin sign, the dotted capital I, the capital sigma),
with and without context words. Every password that we score higher than the
reference is listed, with those that the policy (12 characters, score 3) would
accept and the reference would not.

    tools/compare_estimator.py [--build-dir build | --cli FILE] [--count 3000] [--long-count 120]
                               [--unicode-count 1000] [--seed 4] [--show 20]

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


def draw(kinds, count):
    """count distinct passwords, one line each, from the kinds in turn."""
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
    return draw(kinds, count)


# Scripts of decimal digits, by their digit zero; every one is a run of ten.
DIGIT_ZEROS = [0x30, 0x660, 0x6F0, 0x966, 0x9E6, 0xE50, 0xF20, 0x1040, 0x17E0, 0xFF10, 0x1D7CE, 0x1D7F6, 0x1E950]


def unicode_corpus(count, seed):
    """Passwords whose digits or letters are outside ASCII where the reference's
    digit class or lower case reaches them."""
    rng = random.Random(seed)
    lists = frequency_lists.FREQUENCY_LISTS
    english = lists["english_wikipedia"][:10000]
    passwords = lists["passwords"][:5000]
    with_k = [w for w in english + passwords if "k" in w]
    with_i = [w for w in english + passwords if "i" in w]

    def script(text, zero=None):
        """The ASCII digits of text in one script, or one script per digit."""
        if zero is None and rng.random() < 0.15:
            return "".join(chr(rng.choice(DIGIT_ZEROS) + ord(c) - 48) if "0" <= c <= "9" else c for c in text)
        zero = zero if zero is not None else rng.choice(DIGIT_ZEROS[1:])
        return "".join(chr(zero + ord(c) - 48) if "0" <= c <= "9" else c for c in text)

    def date():
        d, m, y = rng.randint(1, 31), rng.randint(1, 12), rng.randint(1940, 2030)
        sep = rng.choice(["", "", "", "/", "-", ".", "_", " "])
        dd, mm = ("%02d" % d, "%02d" % m) if rng.random() < 0.6 else (str(d), str(m))
        yy = str(y) if rng.random() < 0.5 else "%02d" % (y % 100)
        return sep.join(rng.choice([[dd, mm, yy], [mm, dd, yy], [yy, mm, dd]]))

    def word():
        w = rng.choice(english if rng.random() < 0.6 else passwords)
        r = rng.random()
        return w.capitalize() if r < 0.3 else w.upper() if r < 0.35 else w

    def kelvin():
        w = rng.choice(with_k)
        w = w.capitalize() if rng.random() < 0.3 else w
        return "".join("\u212a" if c in "kK" and rng.random() < 0.7 else c for c in w)

    def dotted_i():
        w = rng.choice(with_i)
        w = "".join("\u0130" if c == "i" and rng.random() < 0.6 else c for c in w)
        # Each dotted capital shifts the words read after it by one: a l33t
        # token then ends past the letters read, on a character of two readings.
        leet = "".join(rng.choice(L33T[c]) if c in L33T and rng.random() < 0.5 else c for c in word())
        return rng.choice([w, "\u0130" + w, w.capitalize(), "\u0130\u0130" + word(), "\u0130" + leet + rng.choice("1|7")])

    def special():
        # Letters whose lower case is not a plain one-to-one shift, among others.
        return rng.choice(["\u0130", "\u212a", "\u212b", "\u2126", "\u1e9e", "\u03a3", "\u01c5", "\u0131",
                           "\u00c9", "\u0178", "\uff21", "\u0391\u03a3", "\u03a3\u0391", "\u0130\u03a3",
                           "\u10a0", "\u13a0"])

    def sequence():
        start, step = rng.randint(0, 6), rng.choice([1, 1, 2, -1, -2])
        if step < 0:
            start += 3
        return "".join(str((start + k * step) % 10) for k in range(rng.randint(3, 6)))

    kinds = {
        "digit date": lambda: word() + script(date()) + rng.choice(["", "", "!", word()]),
        "digit year": lambda: word() + script(str(rng.randint(1900, 2019))) + rng.choice(["", "!", script("12")]),
        "digit mix": lambda: script(date() + word() + str(rng.randint(1950, 2019))),
        "digit sequence": lambda: word() + script(sequence()) + rng.choice(["", word()]),
        "kelvin": lambda: rng.choice([kelvin() + script(date()), word() + kelvin() + str(rng.randint(0, 999)),
                                      kelvin() + kelvin(), kelvin().upper() + rng.choice(["!", "1", "19"])]),
        "dotted I": lambda: rng.choice([dotted_i() + script(date()), dotted_i() + word(), word() + dotted_i(),
                                        dotted_i() + rng.choice(["1", "!", "4", "0", "$", "|"]) + word()]),
        "special case": lambda: "".join(rng.choice([special, word, special, lambda: script(date()), lambda: rng.choice("@10|$")])()
                                        for _ in range(rng.randint(2, 5))),
    }
    return draw(kinds, count)


# Context words whose lower case is special: a Turkish dotted capital, a final
# sigma, a Kelvin sign.
UNICODE_CONTEXT = ["\u0130stanbul", "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u0391\u03a3", "\u212aarl", "1985"]


def unicode_context_corpus(count, seed):
    rng = random.Random(seed)
    parts = ["\u0130stanbul", "istanbul", "i\u0307stanbul", "\u0130STANBUL", "1st4nbul", "\u0130st4nbul",
             "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u0391\u03a3", "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03b1\u03c2",
             "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03b1\u03c3", "\u03a3\u0395\u0391\u03a3\u03a3\u03a5\u0394\u039f",
             "\u212aarl", "karl", "KARL", "k4rl", "\u212a4rl", "1985", "\u0661\u0669\u0668\u0665", "!", "\u03a3"]
    items = []
    while len(items) < count:
        pw = "".join(rng.choice(parts) for _ in range(rng.randint(1, 4)))
        if pw not in [p for _, p in items]:
            items.append(("unicode context", pw))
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


def compare(items, ours, show, context=()):
    """Agreement of our lines with the reference on (kind, password) items;
    prints up to `show` disagreements and every password we score higher, and
    returns the counts."""
    stats = {"n": len(items), "score": 0, "guess": 0, "warning": 0, "known": 0, "bound": 0, "shown": 0, "per_kind": {},
             "policy_n": 0, "policy_score": 0, "higher": [], "accepted": 0}
    for (kind, pw), line in zip(items, ours):
        fields = line.split("\t")
        our_score, our_log10, our_warning, our_sequence = int(fields[0]), float(fields[1]), fields[2], fields[4]
        ref = zxcvbn(pw, user_inputs=list(context))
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
        # What the password policy sees: 12 characters or more.
        if len(pw) >= 12:
            stats["policy_n"] += 1
            stats["policy_score"] += ok
        ref_seq = " ".join("%s:%d-%d" % (m["pattern"], m["i"], m["j"] + 1) for m in ref["sequence"])
        line = "%-16s %-24r ours %d %-26s | ref %d %-26s log10 %.4f vs %.4f" % (
            kind, pw, our_score, our_warning, ref["score"], ref_warning, our_log10, ref_log10)
        if our_score > ref["score"]:
            stats["higher"].append("%s\n%16s ours %s\n%16s ref  %s" % (line, "", our_sequence, "", ref_seq))
            stats["accepted"] += len(pw) >= 12 and our_score >= 3
        elif (not ok or wok is False or not (gok or at_bound)) and stats["shown"] < show:
            stats["shown"] += 1
            print(line)
            print("%16s ours %s\n%16s ref  %s" % ("", our_sequence, "", ref_seq))
    return stats


def report(stats, title):
    n = stats["n"]
    print("%s:" % title)
    for kind, (total, agree) in stats["per_kind"].items():
        print("  %-16s %4d/%4d  %.1f%%" % (kind, agree, total, 100.0 * agree / total))
    print("  score agreement:   %d/%d = %.2f%%" % (stats["score"], n, 100.0 * stats["score"] / n))
    if stats["policy_n"] and stats["policy_n"] != n:
        print("    of 12 characters or more: %d/%d = %.2f%%" % (
            stats["policy_score"], stats["policy_n"], 100.0 * stats["policy_score"] / stats["policy_n"]))
    print("  guess agreement:   %d/%d = %.2f%% (log10 within 0.001)" % (stats["guess"], n, 100.0 * stats["guess"] / n))
    if stats["bound"]:
        print("                     %d more at the bound of 10^%g, where the reference gives more" % (stats["bound"], BOUND_LOG10))
    print("  warning agreement: %d/%d = %.2f%% (%d more where the Python port omits the single-word warning)" % (
        stats["warning"], n, 100.0 * stats["warning"] / n, stats["known"]))
    print("  ours higher:       %d, of which %d accepted by the policy and refused by the reference" % (
        len(stats["higher"]), stats["accepted"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cli", help="an estimator_cli already built (another commit's, say), used as it is")
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--long-count", type=int, default=120)
    parser.add_argument("--unicode-count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--show", type=int, default=20, help="disagreements to print, beside every higher score")
    args = parser.parse_args()

    cli = args.cli or build_cli(args.build_dir)
    sections = [
        ("ordinary passwords", corpus(args.count, args.seed), ()),
        ("with context words %s" % CONTEXT, [("context", pw) for pw in context_corpus(500, args.seed)], CONTEXT),
        ("long inputs, 100 to 400 characters", long_corpus(args.long_count, args.seed), ()),
        ("digits of other scripts, special lower case", unicode_corpus(args.unicode_count, args.seed), ()),
        ("the same with context words %r" % UNICODE_CONTEXT, unicode_context_corpus(300, args.seed), UNICODE_CONTEXT),
    ]
    results = []
    shown = 0
    for title, items, context in sections:
        stats = compare(items, run_cli(cli, [pw for _, pw in items], context), max(0, args.show - shown), context)
        shown += stats["shown"]
        results.append((title, stats))
    for title, stats in results:
        if stats["higher"]:
            print("\nours higher, %s:" % title)
            print("\n".join(stats["higher"]))
    for title, stats in results:
        print()
        report(stats, title)


if __name__ == "__main__":
    main()
