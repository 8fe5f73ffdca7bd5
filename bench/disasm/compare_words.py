#!/usr/bin/env python3
"""Compares the fixed-width decoders' items with objdump's, item by item.

    compare_words.py <ours> <objdump listing> <arch> [stride [classes shown]]

<ours> is the output of disasm_dump on a raw code file, <objdump listing>
objdump -D -z -b binary of the same file (-z: runs of zero words are
listed, not elided):
    arm64/aarch64  -m aarch64 -M no-aliases
    arm            -m arm -M reg-names-std
    thumb          -m arm -M force-thumb,reg-names-std
    mips/mipsel    -m mips -EB|-EL -M no-aliases,gpr-names=numeric
Only offsets that are a multiple of stride (default: every offset) are
compared. Both sides are brought to one spelling first: numbers in either
base and either "#" form become one decimal value, comments go, the ARM
condition suffix moves to objdump's place, objdump's Thumb width suffix
(".n") goes, MIPS register names become numbers. Prints the agreement on the items we call confident and every
class of difference (our mnemonic -> objdump's) with its count and an
example.
"""
import re
import sys
from collections import Counter, defaultdict

MIPS_NAMES = ["zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6",
              "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"]
MIPS_NUM = {"$" + n: "$%d" % i for i, n in enumerate(MIPS_NAMES)}
NUM = re.compile(r"(?<![\w$.])#?(0x-[0-9a-f]+|-?0x[0-9a-f]+|-?[0-9]+)(?![\w])")


WRAP_BITS = 0


def canon_number(m):
    t = m.group(1)
    if t.startswith("0x-"):
        v = -int(t[3:], 16)
    elif t.startswith("-0x"):
        v = -int(t[3:], 16)
    elif t.startswith("0x"):
        v = int(t[2:], 16)
    else:
        v = int(t)
    if WRAP_BITS:
        v &= (1 << WRAP_BITS) - 1
    return str(v)


def canon_ops(ops, arch):
    for sep in ("//", "@", ";", "<"):
        i = ops.find(sep)
        if i >= 0:
            ops = ops[:i]
    ops = ops.strip().lower()
    if arch.startswith("mips"):
        ops = re.sub(r"\$[a-z][a-z0-9]*", lambda m: MIPS_NUM.get(m.group(0), m.group(0)), ops)
    ops = NUM.sub(canon_number, ops)
    return re.sub(r"\s+", "", ops)


COND = r"(eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|nv)"


def canon_mnemonic(mn, arch):
    if arch in ("arm", "thumb"):
        # add.eqs -> addseq, b.ne -> bne (objdump's unified syntax)
        m = re.fullmatch(r"([a-z]+)\." + COND + r"(s?)", mn)
        if m:
            return m.group(1) + m.group(3) + m.group(2)
    return mn


def read_ours(path):
    items = {}
    for line in open(path):
        off, rest = line.rstrip("\n").split(" ", 1)
        mn, _, ops = rest.partition(" ")
        confident = not mn.endswith("?")
        items[int(off, 16)] = (mn.rstrip("?"), ops, confident)
    return items


LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(\S+)\s*(.*)$")


def read_objdump(path):
    items = {}
    for line in open(path):
        m = LINE.match(line)
        if m:
            items[int(m.group(1), 16)] = (m.group(3), m.group(4), len(m.group(2).replace(" ", "")) // 2)
    return items


def class_key(mn, omn, arch):
    """Our mnemonic and objdump's without the condition they share, so that
    one rule is one class whatever the condition."""
    m = re.fullmatch(r"([a-z]+)\." + COND + r"(s?)", mn)
    if arch in ("arm", "thumb") and m:
        cond = m.group(2)
        base = m.group(1) + m.group(3)
        if omn.endswith(cond):
            return base, omn[: -len(cond)]
        return base, omn
    return mn, omn


def main():
    global WRAP_BITS
    ours_path, obj_path, arch = sys.argv[1:4]
    # objdump writes a target below zero as its unsigned pattern of the
    # machine's width (ours is "0x-c"), and ARM immediates as signed 32-bit
    # decimals (ours are unsigned hex): numbers compare modulo that width.
    WRAP_BITS = 64 if arch in ("arm64", "aarch64") else 32
    stride = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    ours = read_ours(ours_path)
    obj = read_objdump(obj_path)
    confident = agree = 0
    not_ours = Counter()
    classes = Counter()
    examples = {}
    for off in sorted(ours):
        if off % stride:
            continue
        mn, ops, conf = ours[off]
        if not conf:
            if off in obj:
                not_ours[obj[off][0]] += 1
            continue
        confident += 1
        if off not in obj:
            key = (mn, "(no objdump item here)")
        else:
            omn, oops, olen = obj[off]
            if arch == "thumb" and omn.endswith((".n", ".w")):
                omn = omn[:-2]  # the encoding width objdump names
            if canon_mnemonic(mn, arch) == omn and canon_ops(ops, arch) == canon_ops(oops, arch):
                agree += 1
                continue
            base, obase = class_key(mn, omn, arch)
            if canon_mnemonic(mn, arch) == omn:
                key = (base, obase + " (operands)")
            else:
                key = (base, obase + (" (32-bit)" if arch == "thumb" and olen == 4 else ""))
        classes[key] += 1
        if key not in examples:
            o = obj.get(off, ("", "", 0))
            examples[key] = "%x: ours %s %s | objdump %s %s" % (off, mn, ops, o[0], o[1])
    rate = 100.0 * agree / confident if confident else 0.0
    print("confident items: %d, agreeing with objdump: %d (%.2f%%)" % (confident, agree, rate))
    print("classes of difference (ours -> objdump), by count:")
    for key, n in classes.most_common(int(sys.argv[5]) if len(sys.argv) > 5 else None):
        print("  %7d  %-10s -> %-28s e.g. %s" % (n, key[0], key[1], examples[key]))
    print("items we do not recognise, by objdump's mnemonic (top 15 of %d):" % sum(not_ours.values()))
    for omn, n in not_ours.most_common(15):
        print("  %7d  %s" % (n, omn))


if __name__ == "__main__":
    main()
