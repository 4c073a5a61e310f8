#!/usr/bin/env python3
"""Regenerates the licence data built into the program (gui/data).

Run by hand on a Debian machine with the build dependencies installed, from
the repository root:

    python3 tools/gen_licence_data.py

It writes:
  gui/data/third_party_licenses.tsv      name TAB version TAB SPDX expression, one
                                          row per component, sorted by name (bytes)
  gui/data/third_party_license_text.txt  copyright notices and full licence texts,
                                          plain paragraphs separated by blank lines

Versions come from the installed Debian packages (dpkg-query); notices from
/usr/share/doc/<package>/copyright (machine-readable DEP-5 form) and full texts
from /usr/share/common-licenses; the Unicode data's notice, whose Debian file is
not in that form, from core/src/LICENSE.unicode-data.txt. The application's own
notice, app_license.md, is written by hand and is not touched here.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "gui", "data")
DOC = "/usr/share/doc"
COMMON = "/usr/share/common-licenses"

with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as version_file:
    ENGINE_VERSION = version_file.readline().strip()
QT_EXPR = "LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only"

# Qt modules the program links or loads through its QML imports, with the
# Debian package that ships each one.
QT_BASE = [
    ("Qt Core", "libqt6core6"),
    ("Qt DBus", "libqt6dbus6"),
    ("Qt Gui", "libqt6gui6"),
    ("Qt Network", "libqt6network6"),
    ("Qt OpenGL", "libqt6opengl6"),
    ("Qt XcbQpa", "libqt6gui6"),
]
QT_DECLARATIVE = [
    ("Qt Qml", "libqt6qml6"),
    ("Qt QmlModels", "libqt6qmlmodels6"),
    ("Qt QmlWorkerScript", "libqt6qmlworkerscript6"),
    ("Qt Quick", "libqt6quick6"),
    ("Qt QuickControls2", "libqt6quickcontrols2-6"),
    ("Qt QuickControls2Impl", "libqt6quickcontrols2impl6"),
    ("Qt QuickLayouts", "libqt6quicklayouts6"),
    ("Qt QuickShapes", "libqt6quickshapes6"),
    ("Qt QuickTemplates2", "libqt6quicktemplates2-6"),
]

# Argon2id in every build, and AES-GCM and SHA-256 in the Windows build, with
# the error library it needs. Debian's libgcrypt copyright file is not in the
# machine-readable form: its licence paragraph and its list of copyright
# holders are taken as they stand.
GCRYPT_PACKAGE = "libgcrypt20"
GPG_ERROR_PACKAGE = "libgpg-error0"
LGPL_21_EXPR = "LGPL-2.1-or-later"

# The DEFLATE decoder of the Linux build (zlib decodes elsewhere).
ISAL_NAME = "Intel ISA-L"
# The DEFLATE encoder of the Linux build (zlib encodes elsewhere).
LIBDEFLATE_NAME = "libdeflate"

# The estimator's word lists and keyboard graphs, converted from Debian's
# python3-zxcvbn (see core/src/estimator/LICENSE.zxcvbn-data.txt).
ZXCVBN_NAME = "zxcvbn frequency lists and keyboard data"
ZXCVBN_PACKAGE = "python3-zxcvbn"

# The archive writer's case-folding table and the estimator's character tables,
# generated from Debian's unicode-data (see core/src/LICENSE.unicode-data.txt):
# the terms of use that the package's copyright file points to.
UNICODE_NAME = "Unicode character data"
UNICODE_PACKAGE = "unicode-data"
UNICODE_EXPR = "Unicode-TOU"
UNICODE_NOTICE = os.path.join(ROOT, "core", "src", "LICENSE.unicode-data.txt")

ENGINE_COPYRIGHT = "Copyright (c) 2026 The Corvane developers"

MIT_TERMS = [
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:",
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.",
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.",
]

# Full texts appended at the end, in this order: (SPDX id, title, common-licenses file).
FULL_TEXTS = [
    ("LGPL-2.1-or-later", "GNU Lesser General Public License, version 2.1", "LGPL-2.1"),
    ("LGPL-3.0-only", "GNU Lesser General Public License, version 3", "LGPL-3"),
    ("GPL-2.0-only", "GNU General Public License, version 2", "GPL-2"),
    ("GPL-3.0-only", "GNU General Public License, version 3", "GPL-3"),
    ("Apache-2.0", "Apache License, version 2.0", "Apache-2.0"),
]


def dpkg_version(package):
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version}", package],
        check=True, capture_output=True, text=True).stdout.strip()
    return upstream_version(out)


def upstream_version(debian_version):
    """'1:1.2.13.dfsg-1' -> '1.2.13', '6.4.2+dfsg-10' -> '6.4.2', '0~20171227-0.3' -> '20171227'."""
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    v = re.split(r"[+]|\.dfsg|~rc|~beta", v)[0]
    if v.startswith("0~"):
        v = v[2:]
    return v


# --- DEP-5 ------------------------------------------------------------------

def dep5_paragraphs(path):
    """The stanzas of a machine-readable copyright file as lists of (field, lines)."""
    stanzas, fields = [], []
    with open(path, encoding="utf-8") as f:
        for raw in f.read().split("\n"):
            line = raw.rstrip()
            if line.startswith("#"):
                continue
            if not line:
                if fields:
                    stanzas.append(fields)
                fields = []
                continue
            if raw[0] in " \t":
                if fields:
                    fields[-1][1].append(raw)
                continue
            name, _, value = line.partition(":")
            fields.append((name.strip(), [value.strip()]))
    if fields:
        stanzas.append(fields)
    return [dict((k, v) for k, v in s) for s in stanzas]


def dep5_text(lines):
    """A field's continuation lines as plain paragraphs: the leading space and the
    '.' blank-line marks go, tabs become spaces, trailing white space goes."""
    paragraphs, current = [], []
    for raw in lines:
        line = raw.expandtabs(8)
        line = line[1:] if line.startswith(" ") else line
        line = line.rstrip()
        if line == ".":
            if current:
                paragraphs.append("\n".join(current))
            current = []
        elif line or current:
            current.append(line)
    if current:
        paragraphs.append("\n".join(current))
    return paragraphs


def licence_names(expression):
    return [p.strip() for p in re.split(r"\s+(?:or|and)\s+", expression) if p.strip()]


def copyright_section(package, keep):
    """Notices of one Debian copyright file: the kept file stanzas, then the text
    of every licence they name that the file itself spells out."""
    stanzas = dep5_paragraphs(os.path.join(DOC, package, "copyright"))
    standalone = {}
    for s in stanzas:
        if "Files" not in s and "License" in s and len(s["License"]) > 1:
            standalone.setdefault(s["License"][0], s["License"][1:])
    out, used = [], []
    for s in stanzas:
        if "Files" not in s:
            continue
        files = " ".join([s["Files"][0]] + [l.strip() for l in s["Files"][1:]]).split()
        if not keep(files):
            continue
        lic = s.get("License", [""])
        holders = [s.get("Copyright", [""])[0]] + [l.strip() for l in s.get("Copyright", [""])[1:]]
        block = ["Files: " + " ".join(files)]
        block.append("Copyright: " + "\n           ".join(h for h in holders if h))
        block.append("License: " + lic[0])
        out.append("\n".join(block))
        if len(lic) > 1:
            out.extend(dep5_text(lic[1:]))
        for name in licence_names(lic[0]):
            if name not in used:
                used.append(name)
    for name in used:
        if name in standalone:
            out.append("License: " + name)
            out.extend(dep5_text(standalone[name]))
    return out


def keep_main(files):
    return "*" in files


def keep_qt(files):
    """The main stanza and the code bundled in the libraries; platform ports
    that neither a Linux nor a Windows build contains are left out."""
    if "*" in files:
        return True
    for f in files:
        if f.startswith("src/3rdparty/") and not re.search(r"android|wasm|gradle|\.sh$", f):
            return True
    return False


def gcrypt_notice():
    """The licence paragraph and the list of copyright holders of libgcrypt's
    Debian copyright file."""
    paragraphs = text_paragraphs(os.path.join(DOC, GCRYPT_PACKAGE, "copyright"))
    out = [p for p in paragraphs if p.startswith("Libgcrypt is free software.")]
    for i, p in enumerate(paragraphs):
        if p.startswith("List of Copyright holders") and i + 1 < len(paragraphs):
            out.append("\n".join(l.strip() for l in paragraphs[i + 1].split("\n")))
    if len(out) != 2:
        sys.exit("libgcrypt's copyright file has changed its layout")
    return out


def common_licence(name):
    return text_paragraphs(os.path.join(COMMON, name))


def text_paragraphs(path):
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("\r\n", "\n").replace("\f", "")
    paragraphs, current = [], []
    for line in text.split("\n"):
        line = line.expandtabs(8).rstrip()
        if line:
            current.append(line)
        elif current:
            paragraphs.append("\n".join(current))
            current = []
    if current:
        paragraphs.append("\n".join(current))
    return paragraphs


def main():
    qt_version = dpkg_version("libqt6core6")
    qtd_version = dpkg_version("libqt6qml6")
    rows = []
    for name, pkg in QT_BASE + QT_DECLARATIVE:
        rows.append((name, dpkg_version(pkg), QT_EXPR))
    ssl_version = dpkg_version("libssl3")
    zlib_version = dpkg_version("zlib1g")
    gcrypt_version = dpkg_version(GCRYPT_PACKAGE)
    gpg_error_version = dpkg_version(GPG_ERROR_PACKAGE)
    isal_version = dpkg_version("libisal2")
    libdeflate_version = dpkg_version("libdeflate0")
    zxcvbn_version = dpkg_version(ZXCVBN_PACKAGE)
    unicode_version = dpkg_version(UNICODE_PACKAGE)
    rows += [
        ("OpenSSL", ssl_version, "Apache-2.0"),
        ("zlib", zlib_version, "Zlib"),
        ("libgcrypt", gcrypt_version, LGPL_21_EXPR),
        ("libgpg-error", gpg_error_version, LGPL_21_EXPR),
        (ISAL_NAME, isal_version, "BSD-3-Clause"),
        (LIBDEFLATE_NAME, libdeflate_version, "MIT"),
        (ZXCVBN_NAME, zxcvbn_version, "MIT"),
        (UNICODE_NAME, unicode_version, UNICODE_EXPR),
        ("corvane_core", ENGINE_VERSION, "MIT OR Apache-2.0"),
    ]
    rows.sort(key=lambda r: r[0].encode("utf-8"))

    paragraphs = [
        "Third-party software used by Corvane",
        "This text holds the copyright notices and the licences of the components "
        "that Corvane is built from, as listed on the \"Licences\" tab. The notices "
        "come from the components' Debian copyright files; the full licence texts "
        "follow at the end.",
    ]

    def heading(title, expr):
        paragraphs.append(title)
        paragraphs.append("Licence: " + expr)

    heading("corvane_core " + ENGINE_VERSION, "MIT OR Apache-2.0")
    paragraphs.append(ENGINE_COPYRIGHT)
    paragraphs.append("The encryption engine may be used under the terms of the MIT "
                      "licence or of the Apache License, version 2.0, at your option. "
                      "The MIT text follows; the Apache License is among the full "
                      "texts at the end.")
    paragraphs.append("MIT License")
    paragraphs.append(ENGINE_COPYRIGHT)
    paragraphs.extend(MIT_TERMS)

    heading("libgcrypt " + gcrypt_version, LGPL_21_EXPR)
    paragraphs.extend(gcrypt_notice())

    heading("libgpg-error " + gpg_error_version, LGPL_21_EXPR)
    paragraphs.extend(copyright_section(GPG_ERROR_PACKAGE, keep_main))

    heading(ISAL_NAME + " " + isal_version, "BSD-3-Clause")
    paragraphs.extend(copyright_section("libisal2", keep_main))

    heading(LIBDEFLATE_NAME + " " + libdeflate_version, "MIT")
    paragraphs.extend(copyright_section("libdeflate0", keep_main))

    heading("OpenSSL " + ssl_version, "Apache-2.0")
    paragraphs.extend(copyright_section("libssl3", keep_main))

    base_names = ", ".join(n for n, _ in QT_BASE)
    heading("Qt " + qt_version + " (" + base_names + ")", QT_EXPR)
    paragraphs.extend(copyright_section("libqt6core6", keep_qt))

    decl_names = ", ".join(n for n, _ in QT_DECLARATIVE)
    heading("Qt " + qtd_version + " (" + decl_names + ")", QT_EXPR)
    paragraphs.extend(copyright_section("libqt6qml6", keep_qt))

    heading(UNICODE_NAME + " " + unicode_version, UNICODE_EXPR)
    paragraphs.extend(text_paragraphs(UNICODE_NOTICE))

    heading("zlib " + zlib_version, "Zlib")
    paragraphs.extend(copyright_section("zlib1g", keep_main))

    heading(ZXCVBN_NAME + " " + zxcvbn_version, "MIT")
    paragraphs.extend(copyright_section(ZXCVBN_PACKAGE, keep_main))

    paragraphs.append("Full licence texts")
    for spdx, title, file in FULL_TEXTS:
        paragraphs.append(title + " (" + spdx + ")")
        paragraphs.extend(common_licence(file))

    for p in paragraphs:
        if "\n\n" in p or not p.strip() or "\r" in p:
            sys.exit("bad paragraph: %r" % p[:80])

    os.makedirs(DATA, exist_ok=True)
    with open(os.path.join(DATA, "third_party_licenses.tsv"), "w", encoding="utf-8", newline="\n") as f:
        for row in rows:
            if any("\t" in c or "\n" in c for c in row):
                sys.exit("bad row: %r" % (row,))
            f.write("\t".join(row) + "\n")
    with open(os.path.join(DATA, "third_party_license_text.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n\n".join(paragraphs) + "\n\n")
    print("%d components, %d paragraphs" % (len(rows), len(paragraphs)))


if __name__ == "__main__":
    main()
