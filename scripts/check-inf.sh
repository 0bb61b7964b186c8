#!/usr/bin/env bash
# Checks data/lumacap.inf: the structure Windows setup follows (every section
# a directive names exists, every %string% is defined), every file it copies
# is listed in [SourceDisksFiles], has a destination and is shipped (data/,
# or the built driver), and its registry values are exactly those of
# data/lumacap.reg.
#
#   scripts/check-inf.sh [PATH_TO_LUMACAP_SYS]
#
# Without the driver's path lumacap.sys is reported as not checked (the build
# script passes it). Exits non-zero on the first kind of problem found, after
# printing all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "data/lumacap.inf" "data/lumacap.reg" "data" "${1:-}" <<'PY'
import re, sys, os

inf_path, reg_path, data_dir, sys_path = sys.argv[1:5]
problems = []

def problem(text):
    problems.append(text)

# --- parse the INF: [section] headers, lines without comments ---------------
sections = {}   # lower-case name -> (name, [lines])
order = []
current = None
with open(inf_path, encoding="utf-8") as f:
    for number, raw in enumerate(f, 1):
        line = raw.rstrip("\r\n")
        # A ';' outside quotes starts a comment.
        out, quoted = [], False
        for ch in line:
            if ch == '"':
                quoted = not quoted
            if ch == ";" and not quoted:
                break
            out.append(ch)
        line = "".join(out).strip()
        if not line:
            continue
        m = re.fullmatch(r"\[([^\]]+)\]", line)
        if m:
            name = m.group(1).strip()
            if name.lower() in sections:
                problem(f"line {number}: section [{name}] appears twice")
            sections[name.lower()] = (name, [])
            order.append(name.lower())
            current = name.lower()
            continue
        if current is None:
            problem(f"line {number}: text before the first section")
            continue
        sections[current][1].append((number, line))

def lines(name):
    return sections.get(name.lower(), (name, []))[1]

def has(name):
    return name.lower() in sections

def directive(line):
    key, sep, value = line.partition("=")
    return (key.strip().lower(), value.strip()) if sep else (None, line)

def fields(value):
    return [v.strip() for v in value.split(",")]

for required in ("Version", "Manufacturer", "SourceDisksNames", "SourceDisksFiles",
                 "DestinationDirs", "Strings"):
    if not has(required):
        problem(f"section [{required}] is missing")

# --- [Version] -----------------------------------------------------------------
version = {directive(l)[0]: directive(l)[1] for _, l in lines("Version")}
if version.get("signature", "").lower() != '"$windows nt$"':
    problem('[Version] Signature is not "$WINDOWS NT$"')
if version.get("class", "").lower() != "image":
    problem("[Version] Class is not Image")
if version.get("classguid", "").lower() != "{6bdd1fc6-810f-11d0-bec7-08002be2092f}":
    problem("[Version] ClassGuid is not the imaging class")
if not re.fullmatch(r"\d\d/\d\d/\d{4},\d+\.\d+\.\d+\.\d+", version.get("driverver", "")):
    problem("[Version] DriverVer is not mm/dd/yyyy,a.b.c.d")

# --- models and install sections ------------------------------------------------
install_sections = []
for number, l in lines("Manufacturer"):
    key, value = directive(l)
    parts = fields(value)
    base, decorations = parts[0], parts[1:]
    names = [f"{base}.{d}" for d in decorations] or [base]
    for models in names:
        if not has(models):
            problem(f"line {number}: models section [{models}] is missing")
            continue
        for mnumber, ml in lines(models):
            mkey, mvalue = directive(ml)
            mparts = fields(mvalue)
            if len(mparts) < 2 or not mparts[1]:
                problem(f"line {mnumber}: model without a hardware id")
            install = mparts[0]
            decoration = models[len(base):]  # ".NTamd64" or ""
            chosen = install + decoration if has(install + decoration) else install
            if not has(chosen):
                problem(f"line {mnumber}: install section [{install}{decoration}] is missing")
                continue
            install_sections.append(chosen)
            if not has(chosen + ".Services"):
                problem(f"[{chosen}.Services] is missing (no service for the device)")

if not install_sections:
    problem("no model names an install section")

# --- directives that name sections ------------------------------------------------
referenced_copy, referenced_reg = [], []
def walk(section, seen):
    if section.lower() in seen:
        return
    seen.add(section.lower())
    included = False
    for number, l in lines(section):
        key, value = directive(l)
        if key in ("addreg", "delreg"):
            for s in fields(value):
                if not has(s):
                    problem(f"line {number}: {key} section [{s}] is missing")
                else:
                    referenced_reg.append(s)
        elif key == "copyfiles":
            for s in fields(value):
                if s.startswith("@"):
                    referenced_copy.append(("@", s[1:]))
                elif not has(s):
                    problem(f"line {number}: CopyFiles section [{s}] is missing")
                else:
                    referenced_copy.append((s, None))
        elif key == "include":
            included = True
        elif key == "needs" and not included:
            problem(f"line {number}: Needs without Include")
        elif key in ("addservice", "addinterface"):
            parts = fields(value)
            if len(parts) < 3 or not has(parts[2]):
                problem(f"line {number}: {key} section [{parts[2] if len(parts) > 2 else ''}] is missing")
            else:
                walk(parts[2], seen)

seen = set()
for install in install_sections:
    for suffix in ("", ".Services", ".Interfaces"):
        if has(install + suffix):
            walk(install + suffix, seen)

# --- files ------------------------------------------------------------------------
disks = {fields(directive(l)[0] or "")[0] for _, l in lines("SourceDisksNames")}
source_files = {}
for number, l in lines("SourceDisksFiles"):
    key, value = directive(l)
    if key is None:
        problem(f"line {number}: SourceDisksFiles entry without a disk")
        continue
    if fields(value)[0] not in disks:
        problem(f"line {number}: {key} names disk {fields(value)[0]}, not in [SourceDisksNames]")
    source_files[key] = number

destinations = {directive(l)[0] for _, l in lines("DestinationDirs")}
copied = set()
for section, single in referenced_copy:
    names = [single] if section == "@" else [l for _, l in lines(section)]
    if section != "@" and section.lower() not in destinations and "defaultdestdir" not in destinations:
        problem(f"CopyFiles section [{section}] has no destination")
    for name in names:
        name = fields(name)[0]
        copied.add(name.lower())
        if name.lower() not in source_files:
            problem(f"{name} is copied but not in [SourceDisksFiles]")

for name in source_files:
    if name not in copied:
        problem(f"{name} is in [SourceDisksFiles] but never copied")
    if name == "lumacap.sys":
        if not sys_path:
            print("check-inf: lumacap.sys not checked (no build given)")
        elif not os.path.isfile(sys_path):
            problem(f"lumacap.sys is not shipped: {sys_path} does not exist")
        continue
    shipped = {f.lower(): f for f in os.listdir(data_dir)}
    if name not in shipped:
        problem(f"{name} is not shipped in {data_dir}/")

# --- strings ----------------------------------------------------------------------
strings = {directive(l)[0] for _, l in lines("Strings")}
for name in order:
    if name == "strings":
        continue
    for number, l in sections[name][1]:
        for token in re.findall(r"%([^%]+)%", l):
            if not token.isdigit() and token.lower() not in strings:
                problem(f"line {number}: %{token}% is not defined in [Strings]")

# --- registry values against data/lumacap.reg -----------------------------------------
DRIVER_KEY = ("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
              "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000").lower()
expected = {}
key = None
with open(reg_path, encoding="utf-8") as f:
    for l in f:
        l = l.strip()
        if l.startswith("["):
            key = l[1:-1]
            continue
        m = re.fullmatch(r'"([^"]*)"=(dword|hex):(.*)', l)
        if not m:
            continue
        name, kind, value = m.groups()
        if key.lower().startswith(DRIVER_KEY):
            root, sub = "HKR", key[len(DRIVER_KEY):].lstrip("\\")
        elif key.upper().startswith("HKEY_LOCAL_MACHINE\\"):
            root, sub = "HKLM", key[len("HKEY_LOCAL_MACHINE\\"):]
        else:
            problem(f"{reg_path}: key {key} has no INF root")
            continue
        if kind == "dword":
            expected[(root, sub.lower(), name.lower())] = ("0x00010001", int(value, 16))
        else:
            expected[(root, sub.lower(), name.lower())] = ("0x00000001", value.lower())

found = {}
for section in referenced_reg:
    if section.lower().startswith("lumacap.interface"):
        continue  # the interface key's values are not in the .reg file
    for number, l in lines(section):
        parts = [p.strip() for p in l.split(",", 4)]
        if len(parts) < 5:
            problem(f"line {number}: registry entry without a value: {l}")
            continue
        root, sub, name, flags, value = parts
        sub, name = sub.strip('"'), name.strip('"')
        if flags.lower() == "0x00010001":
            try:
                value = int(value, 0)
            except ValueError:
                problem(f"line {number}: {value} is not a number")
                continue
        else:
            value = value.lower().replace(" ", "")
        entry = (root.upper(), sub.lower(), name.lower())
        if entry in found:
            problem(f"line {number}: {root},{sub},{name} is set twice")
        found[entry] = (flags.lower(), value)

for entry, value in expected.items():
    if entry not in found:
        problem(f"{entry[0]}\\{entry[1]}\\{entry[2]} of {reg_path} is not installed")
    elif found[entry] != value:
        problem(f"{entry[0]}\\{entry[1]}\\{entry[2]}: INF {found[entry]} differs from {reg_path} {value}")
for entry in found:
    if entry not in expected:
        problem(f"{entry[0]}\\{entry[1]}\\{entry[2]} is installed but not in {reg_path}")

if problems:
    for p in problems:
        print(f"check-inf: FAIL: {p}", file=sys.stderr)
    sys.exit(1)
print(f"check-inf: {inf_path} passes: {len(sections)} sections, {len(source_files)} files, "
      f"{len(found)} registry values matching {reg_path}")
PY
