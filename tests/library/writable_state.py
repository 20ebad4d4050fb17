#!/usr/bin/env python3
"""Fails when an object of the library keeps writable process-wide state.

Reads the symbol tables of the library's archives with objdump and lists
every symbol that lives in a writable section: .data and .bss and their
parts, and the thread-local .tdata and .tbss. Read-only data after
relocation (.data.rel.ro) is not writable state. The few symbols that the
library may have are named below, each with why.
"""
import re
import subprocess
import sys

# Symbols the compiler makes: for every object that may throw, the
# personality routine's reference, read-only after start-up; under
# AddressSanitizer, the one-definition-rule indicator of each global.
COMPILER_SYMBOLS = re.compile(r"^(DW\.ref\.|__odr_asan[._])")

# The one-time initialisers the library may keep, by name: none today.
ALLOWED = set()

WRITABLE = re.compile(r"^\.(data|bss|tdata|tbss)(\.|$)")
READ_ONLY_AFTER_RELOCATION = re.compile(r"^\.data\.rel\.ro(\.|$)")


def writable_symbols(archive, objdump):
    out = subprocess.run([objdump, "-t", "-C", archive], check=True, capture_output=True, text=True).stdout
    found = []
    member = None
    for line in out.splitlines():
        header = re.match(r"^(\S+):\s+file format", line)
        if header:
            member = header.group(1)
            continue
        # value, flags (7 columns), section, size, name
        match = re.match(r"^[0-9a-f]+ (.{7}) (\S+)\s+[0-9a-f]+\s+(.*)$", line)
        if not match:
            continue
        flags, section, name = match.groups()
        if "O" not in flags:  # objects only: not sections, files or functions
            continue
        if not WRITABLE.match(section) or READ_ONLY_AFTER_RELOCATION.match(section):
            continue
        name = name.replace(".hidden ", "").strip()
        if COMPILER_SYMBOLS.match(name) or name in ALLOWED:
            continue
        found.append(f"{archive}({member}): {section} {name}")
    return found


def main():
    objdump, archives = sys.argv[1], sys.argv[2:]
    found = []
    for archive in archives:
        found += writable_symbols(archive, objdump)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} writable symbol(s) in the library", file=sys.stderr)
        return 1
    print("no writable process-wide state in the library")
    return 0


if __name__ == "__main__":
    sys.exit(main())
