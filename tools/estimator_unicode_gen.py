#!/usr/bin/env python3
"""Converts the Unicode character data that the password estimator needs into
compact C++ tables: the decimal digits and their values, the full lower-case
mapping, and the Uppercase, Lowercase, Cased and Case_Ignorable properties.

The estimator follows the zxcvbn reference as Python runs it: its patterns'
\\d is a decimal digit (general category Nd) and int() reads any of them;
str.lower() is the full lower-case mapping (SpecialCasing's unconditional
entries, so U+0130 becomes two code points) with the final-sigma rule, which
needs Cased and Case_Ignorable; str.isupper() and str.islower() of one
character are the Uppercase and Lowercase properties.

The data (Unicode licence, see core/src/LICENSE.unicode-data.txt) is read from
Debian's unicode-data package. Characters assigned after --age (by default
14.0, the Unicode version of the Python 3.11 that runs the reference on
Debian 12) are left out, so the tables are those of that Python.

    tools/estimator_unicode_gen.py [--data DIR] [--age 14.0] [--output FILE] [--check]

--check compares the tables, for every code point, with the Python running
this script (whose Unicode version must then be --age) instead of writing them.
The output is deterministic: the same files give the same table byte for byte.
"""

import argparse
import os
import re
import sys

from case_fold_gen import fold, runs_of

DEFAULT_DATA = "/usr/share/unicode"
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "src", "estimator",
                              "unicode_data.inc")
SIGMA = 0x3A3
# Modifier letters that Unicode 15.0 made Lowercase (and so Cased); the age
# cut alone keeps them, being older.
LOWERCASE_SINCE_15 = [0x10FC, 0xA7F2, 0xA7F3, 0xA7F4, 0xAB69]


def data_lines(path):
    """(fields, version) of a UCD file: the fields of each data line, and the
    version from its first line."""
    version = None
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if version is None:
                m = re.match(r"# [A-Za-z]+-([0-9.]+)\.txt", line)
                if m:
                    version = m.group(1)
            line = line.split("#", 1)[0].strip()
            if line:
                rows.append([field.strip() for field in line.split(";")])
    return rows, version


def code_range(field):
    first, _, last = field.partition("..")
    return range(int(first, 16), int(last or first, 16) + 1)


def read_age(path, age):
    """The code points assigned in version `age` or before."""
    limit = tuple(int(x) for x in age.split("."))
    rows, version = data_lines(path)
    assigned = set()
    for fields in rows:
        if tuple(int(x) for x in fields[1].split(".")) <= limit:
            assigned.update(code_range(fields[0]))
    return assigned, version


def read_unicode_data(path, assigned):
    """Decimal digit values and simple lower-case mappings."""
    rows, _ = data_lines(path)
    digits = {}
    lower = {}
    for fields in rows:
        c = int(fields[0], 16)
        if fields[1].endswith(", First>") or fields[1].endswith(", Last>"):
            if fields[6] or fields[13]:
                sys.exit("a range with digits or case mappings at U+%04X" % c)
            continue
        if c not in assigned:
            continue
        if fields[6]:
            if fields[2] != "Nd":
                sys.exit("U+%04X has a decimal value but is %s" % (c, fields[2]))
            digits[c] = int(fields[6])
        elif fields[2] == "Nd":
            sys.exit("U+%04X is Nd without a decimal value" % c)
        if fields[13]:
            lower[c] = [int(fields[13], 16)]
    return digits, lower


def read_special_lower(path, assigned, simple):
    """The unconditional full lower-case mappings that differ from the simple ones."""
    rows, version = data_lines(path)
    special = {}
    for fields in rows:
        if len(fields) > 4 and fields[4]:
            continue  # language or context conditions; only the final sigma is applied, in code
        c = int(fields[0], 16)
        if c not in assigned:
            continue
        mapping = [int(x, 16) for x in fields[1].split()]
        if mapping != simple.get(c, [c]):
            special[c] = mapping
    return special, version


def read_properties(path, assigned, names):
    rows, version = data_lines(path)
    props = {name: set() for name in names}
    for fields in rows:
        if fields[1] in props:
            props[fields[1]].update(c for c in code_range(fields[0]) if c in assigned)
    return props, version


def digit_zeros(digits):
    """The digit zeros: every decimal digit is one of ten in a row after one."""
    zeros = sorted(c for c, v in digits.items() if v == 0)
    covered = {z + k: k for z in zeros for k in range(10)}
    if covered != digits:
        sys.exit("the decimal digits are not runs of ten from 0 to 9")
    return zeros


def build(args):
    assigned, age_version = read_age(os.path.join(args.data, "DerivedAge.txt"), args.age)
    digits, simple = read_unicode_data(os.path.join(args.data, "UnicodeData.txt"), assigned)
    special, version = read_special_lower(os.path.join(args.data, "SpecialCasing.txt"), assigned, simple)
    names = ["Uppercase", "Lowercase", "Cased", "Case_Ignorable"]
    props, props_version = read_properties(os.path.join(args.data, "DerivedCoreProperties.txt"), assigned, names)
    if tuple(int(x) for x in args.age.split(".")) < (15, 0):
        for c in LOWERCASE_SINCE_15:
            props["Lowercase"].discard(c)
            if c not in props["Uppercase"]:
                props["Cased"].discard(c)
    if not (version == age_version == props_version):
        sys.exit("the data files are of different versions")
    if any(len(m) == 1 for m in special.values()) or any(len(m) > 3 for m in special.values()):
        sys.exit("a special lower-case mapping of one or of more than three code points")
    if SIGMA not in simple:
        sys.exit("no simple lower case for the capital sigma")
    # Runs of code points that lower by the same offset; a property's runs are
    # those of its code points mapped to themselves.
    tables = {
        "zeros": digit_zeros(digits),
        "lower": runs_of({c: m[0] for c, m in simple.items()}),
        "special": sorted(special.items()),
        "props": {name: [(first, last, stride) for first, last, _, stride in runs_of({c: c for c in props[name]})]
                  for name in names},
    }
    # The runs must give back every mapping and property, and nothing else.
    runs_at = {}
    for run in tables["lower"]:
        for c in range(run[0], run[1] + 1):
            runs_at.setdefault(c, []).append(run)
    for c in range(0x110000):
        if fold(runs_at.get(c, []), c) != simple.get(c, [c])[0]:
            sys.exit("the runs lower U+%04X wrongly" % c)
    for name in names:
        got = set()
        for first, last, stride in tables["props"][name]:
            got.update(range(first, last + 1, stride))
        if got != props[name]:
            sys.exit("the runs of %s are wrong" % name)
    return tables, version, digits, simple, special, props


def lower_text(tables_data, text):
    """str.lower() as the tables give it, for --check."""
    _, _, _, simple, special, props = tables_data
    cased, ignorable = props["Cased"], props["Case_Ignorable"]
    out = []
    for i, ch in enumerate(text):
        c = ord(ch)
        if c == SIGMA:
            j = i - 1
            while j >= 0 and ord(text[j]) in ignorable:
                j -= 1
            final = j >= 0 and ord(text[j]) in cased
            if final:
                j = i + 1
                while j < len(text) and ord(text[j]) in ignorable:
                    j += 1
                final = j == len(text) or ord(text[j]) not in cased
            out.append(0x3C2 if final else 0x3C3)
        else:
            out.extend(special.get(c, simple.get(c, [c])))
    return "".join(chr(c) for c in out)


def check(tables_data, age):
    """Every code point against this Python's own \\d, int(), lower(), isupper() and islower()."""
    import unicodedata
    if not unicodedata.unidata_version.startswith(age + "."):
        sys.exit("this Python has Unicode %s, not %s" % (unicodedata.unidata_version, age))
    _, _, digits, _, _, props = tables_data
    digit_rx = re.compile(r"\d")
    bad = 0
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        ch = chr(c)
        problems = []
        if bool(digit_rx.match(ch)) != (c in digits) or (c in digits and int(ch) != digits[c]):
            problems.append("digit")
        if ch.isupper() != (c in props["Uppercase"]) or ch.islower() != (c in props["Lowercase"]):
            problems.append("upper or lower")
        # The contexts that tell Cased and Case_Ignorable apart through the final sigma.
        for text in (ch, "A" + ch, ch + "\u03a3", "A\u03a3" + ch, "A\u03a3" + ch + "a", "A" + ch + "\u03a3"):
            if text.lower() != lower_text(tables_data, text):
                problems.append("lower of %r" % text)
                break
        if problems:
            bad += 1
            if bad <= 20:
                print("U+%04X: %s" % (c, ", ".join(problems)))
    print("%d code points differ" % bad)
    return bad == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=DEFAULT_DATA)
    parser.add_argument("--age", default="14.0")
    parser.add_argument("--output", default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    tables_data = build(args)
    if args.check:
        sys.exit(0 if check(tables_data, args.age) else 1)
    tables, version = tables_data[0], tables_data[1]

    lines = [
        "// Generated by tools/estimator_unicode_gen.py from UnicodeData.txt, SpecialCasing.txt,",
        "// DerivedCoreProperties.txt and DerivedAge.txt of the Unicode Character Database %s" % version,
        "// (Unicode licence, see ../LICENSE.unicode-data.txt). Modified from the original: only",
        "// the characters assigned by Unicode %s, and only the decimal digits, the lower-case" % args.age,
        "// mappings and four properties, as runs. Do not edit. Included by unicode.cpp only.",
        "",
        "// Every decimal digit zero; the digits 1 to 9 follow each.",
        "constexpr char32_t kDigitZeros[] = {",
    ]
    for k in range(0, len(tables["zeros"]), 8):
        lines.append("    " + " ".join("0x%04X," % c for c in tables["zeros"][k:k + 8]))
    lines += [
        "};",
        "",
        "// {first, last, offset, stride}: every stride-th code point from first to last",
        "// lowers to itself plus offset (the simple mapping).",
        "constexpr LowerRun kLowerRuns[] = {",
    ]
    for first, last, offset, stride in tables["lower"]:
        lines.append("    {0x%04X, 0x%04X, %d, %d}," % (first, last, offset, stride))
    lines += [
        "};",
        "",
        "// The full mappings of more than one code point.",
        "constexpr SpecialLower kSpecialLower[] = {",
    ]
    for c, mapping in tables["special"]:
        lines.append("    {0x%04X, {%s}, %d}," % (c, ", ".join("0x%04X" % m for m in mapping), len(mapping)))
    lines.append("};")
    for name, var in (("Uppercase", "kUppercase"), ("Lowercase", "kLowercase"), ("Cased", "kCased"),
                      ("Case_Ignorable", "kCaseIgnorable")):
        lines += [
            "",
            "// %s: {first, last, stride}." % name,
            "constexpr CodeRun %s[] = {" % var,
        ]
        for first, last, stride in tables["props"][name]:
            lines.append("    {0x%04X, 0x%04X, %d}," % (first, last, stride))
        lines.append("};")
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    print("%d digit runs, %d lower-case runs, %d special, %s" % (
        len(tables["zeros"]), len(tables["lower"]), len(tables["special"]),
        ", ".join("%d %s runs" % (len(tables["props"][n]), n) for n in tables["props"])))


if __name__ == "__main__":
    main()
