#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A deterministic history of a file tree, for measuring updates of a block
# archive (bench/versions.sh drives it). Version 1 is a tree the caller has
# filled (system files, a source tree), to which init adds a log file, a
# database-like file of 4 KiB pages and a few symbolic links, and gives
# every entry a fixed modification time. Each later version edits about 1%
# of the files as people do: lines inserted, replaced or removed in text
# files, files moved to other directories with their content and time,
# files deleted, new files, the log grown by appended lines, a few pages of
# the database rewritten, now and then a link retargeted or a directory
# moved. No time comes from the clock: version k's changes get the time
# BASE + k days, so a check by size and modification time behaves as in
# life. The same tree, seed and version always give the same changes.
#
# Usage:
#   bench/history.py init TREE [--seed S] [--db-mib N]
#   bench/history.py step TREE K [--seed S]
#   bench/history.py manifest TREE OUT
#   bench/history.py snapshot TREE NEW OUT_MANIFEST [--prev PREV PREV_MANIFEST]
#   bench/history.py compare MANIFEST TREE
import argparse
import hashlib
import os
import random
import shutil
import stat
import struct
import sys
import zlib

BASE = 1704067200  # 2024-01-01 00:00:00 UTC
DAY = 86400
PAGE = 4096
LOG = "var/log/service.log"
DB = "var/db/records.db"
# Names the generated records and lines are made of.
WORDS = (
    "alpha beta gamma delta omega north south east west red green blue amber "
    "cobalt copper silver granite maple cedar willow harbor meadow river summit "
    "valley canyon delta lantern compass anchor beacon falcon heron otter badger "
    "invoice order refund payment account ledger balance credit debit transfer "
    "pending shipped returned closed opened queued retried failed done"
).split()
SERVICES = "httpd worker scheduler indexer mailer backup cron auth cache".split()


def mtime(path, when):
    os.utime(path, ns=(when * 10**9, when * 10**9), follow_symlinks=False)


def walk(tree):
    """Every entry under tree as (relative path, kind), in name order."""
    out = []
    for root, dirs, files in os.walk(tree):
        dirs.sort()
        rel = os.path.relpath(root, tree)
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(root, d))]):
            p = os.path.join(rel, name) if rel != "." else name
            out.append((p, "l" if os.path.islink(os.path.join(tree, p)) else "f"))
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(root, d))]
        for d in dirs:
            out.append((os.path.join(rel, d) if rel != "." else d, "d"))
    return sorted(out)


def regular_files(tree):
    """Regular files other than the log and the database, in name order."""
    return [p for p, k in walk(tree) if k == "f" and p not in (LOG, DB)]


def is_text(path):
    with open(path, "rb") as f:
        head = f.read(8192)
    if not head or b"\0" in head:
        return False
    printable = sum(1 for b in head if b in (9, 10, 13) or 32 <= b < 127 or b >= 128)
    return printable >= 0.95 * len(head) and head.count(b"\n") >= 3


def replace_file(path, data):
    # Written anew and renamed over the old name: a reader never sees half.
    st = os.stat(path)
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, stat.S_IMODE(st.st_mode))
    os.replace(tmp, path)


def db_page(rng, number):
    """One page of records: a header, fixed-size records, zeros after."""
    count = rng.randint(40, 62)
    body = bytearray()
    for _ in range(count):
        rid = number * 64 + rng.randrange(64)
        name = " ".join(rng.choice(WORDS) for _ in range(2)).encode()[:23]
        body += struct.pack(
            "<QI24sqHH16s",
            rid,
            BASE // DAY + rng.randrange(4000),
            name.ljust(24, b"\0"),
            rng.randrange(-10**6, 10**8),
            rng.randrange(8),
            rng.choice((0, 0, 0, 1, 2, 4)),
            rng.choice(WORDS).encode()[:16].ljust(16, b" "),
        )
    header = struct.pack("<4sIIHH", b"PGv1", number, zlib.crc32(bytes(body)), count, 64)
    page = header + body
    return page + b"\0" * (PAGE - len(page))


def log_lines(rng, k, count):
    lines = []
    t = BASE + k * DAY
    for _ in range(count):
        t += rng.randint(1, 300)
        h, m, s = (t % DAY) // 3600, (t % 3600) // 60, t % 60
        day = 1 + (t - BASE) // DAY
        svc = rng.choice(SERVICES)
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
        lines.append(
            f"day {day:04d} {h:02d}:{m:02d}:{s:02d} host {svc}[{1000 + rng.randrange(9000)}]: "
            f"{words} id={rng.randrange(10**6)} took {rng.randint(1, 999)} ms\n"
        )
    return "".join(lines).encode()


def cmd_init(a):
    tree = a.tree
    rng = random.Random(a.seed * 1000003)
    os.makedirs(os.path.join(tree, os.path.dirname(LOG)), exist_ok=True)
    os.makedirs(os.path.join(tree, os.path.dirname(DB)), exist_ok=True)
    with open(os.path.join(tree, LOG), "wb") as f:
        f.write(log_lines(rng, 0, 3000))
    pages = a.db_mib * 1048576 // PAGE
    with open(os.path.join(tree, DB), "wb") as f:
        for n in range(pages):
            f.write(db_page(rng, n))
    # A few links, relative as in a source tree, some to directories.
    files = regular_files(tree)
    os.makedirs(os.path.join(tree, "links"), exist_ok=True)
    for i in range(4):
        target = rng.choice(files)
        os.symlink(os.path.join("..", target), os.path.join(tree, "links", f"link{i}"))
    os.symlink("../var/log", os.path.join(tree, "links", "logs"))
    # Fixed times, spread over the years before BASE by each name's CRC.
    for p, kind in walk(tree):
        h = zlib.crc32(p.encode("utf-8", "surrogateescape"))
        mtime(os.path.join(tree, p), BASE - DAY * (1 + h % 1500) - h % DAY)
    print(f"init: {len(files)} files, database {pages} pages")


def edit_text(rng, data, k):
    """Lines inserted, replaced or removed at one or two places."""
    lines = data.split(b"\n")
    for _ in range(rng.randint(1, 2)):
        at = rng.randrange(len(lines))
        op = rng.random()
        near = lines[max(0, at - 3) : at + 3] or [b""]
        new = []
        for _ in range(rng.randint(1, 5)):
            base = rng.choice(near).split(b" ")
            i = rng.randrange(len(base))
            base[i] = f"{rng.choice(WORDS)}{k}".encode()
            new.append(b" ".join(base))
        if op < 0.5:
            lines[at:at] = new
        elif op < 0.85:
            lines[at : at + len(new)] = new
        elif len(lines) > 4:
            del lines[at : at + rng.randint(1, 2)]
    return b"\n".join(lines)


def cmd_step(a):
    tree, k = a.tree, a.version
    rng = random.Random(a.seed * 1000003 + k)
    when = BASE + k * DAY
    tick = iter(range(1, 10**6))  # each change a second after the last
    files = regular_files(tree)
    dirs = sorted({os.path.dirname(p) for p in files} - {""})
    count = max(4, round(len(files) * 0.01))
    n_edit, n_move, n_del = round(count * 0.6), max(1, round(count * 0.15)), max(1, round(count * 0.1))
    n_new = max(1, count - n_edit - n_move - n_del)
    chosen = rng.sample(files, min(len(files), 4 * count))
    edited = 0
    for p in chosen:
        if edited == n_edit:
            break
        full = os.path.join(tree, p)
        if os.path.getsize(full) > 4 << 20 or not is_text(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        replace_file(full, edit_text(rng, data, k))
        mtime(full, when + next(tick))
        edited += 1
    rest = [p for p in chosen if os.path.exists(os.path.join(tree, p))]
    rng.shuffle(rest)
    moved = 0
    for p in rest[:n_move]:
        dest_dir = rng.choice(dirs)
        name = os.path.basename(p)
        if rng.random() < 0.3:  # renamed where it is
            dest_dir, name = os.path.dirname(p), f"{k}-{name}"
        dest = os.path.join(dest_dir, name)
        if os.path.lexists(os.path.join(tree, dest)):
            dest = os.path.join(dest_dir, f"moved{k}-{name}")
        if os.path.lexists(os.path.join(tree, dest)):
            continue
        os.makedirs(os.path.join(tree, dest_dir), exist_ok=True)
        os.rename(os.path.join(tree, p), os.path.join(tree, dest))  # keeps its time, as mv does
        moved += 1
    deleted = 0
    for p in rest[n_move : n_move + n_del]:
        if os.path.exists(os.path.join(tree, p)):
            os.remove(os.path.join(tree, p))
            deleted += 1
    # New files: text made of lines from other text files with lines of its
    # own, and now and then a copy of a file already there.
    texts = [p for p in rest[n_move + n_del :] if os.path.exists(os.path.join(tree, p))]
    texts = [p for p in texts if is_text(os.path.join(tree, p))] or [LOG]
    for i in range(n_new):
        dest_dir = rng.choice(dirs) if rng.random() < 0.7 else f"new/{k:03d}"
        full = os.path.join(tree, dest_dir, f"added-{k}-{i}.txt")
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if rng.random() < 0.2:
            src = os.path.join(tree, rng.choice(texts))
            shutil.copyfile(src, full)
        else:
            parts = []
            for _ in range(rng.randint(1, 3)):
                with open(os.path.join(tree, rng.choice(texts)), "rb") as f:
                    lines = f.read().split(b"\n")
                at = rng.randrange(len(lines))
                parts += lines[at : at + rng.randint(20, 400)]
            parts += log_lines(rng, k, rng.randint(5, 60)).split(b"\n")
            with open(full, "wb") as f:
                f.write(b"\n".join(parts))
        mtime(full, when + next(tick))
    # The log grows.
    logf = os.path.join(tree, LOG)
    grown = rng.randint(200, 600)
    with open(logf, "ab") as f:
        f.write(log_lines(rng, k, grown))
    mtime(logf, when + next(tick))
    # A few pages of the database rewritten, now and then one added.
    dbf = os.path.join(tree, DB)
    pages = os.path.getsize(dbf) // PAGE
    changed = sorted(rng.sample(range(pages), rng.randint(2, 6)))
    with open(dbf, "r+b") as f:
        for n in changed:
            f.seek(n * PAGE)
            f.write(db_page(rng, n))
        if rng.random() < 0.5:
            f.seek(pages * PAGE)
            f.write(db_page(rng, pages))
    mtime(dbf, when + next(tick))
    extra = []
    # Every third version a link points elsewhere.
    if k % 3 == 0:
        links = sorted(p for p, kind in walk(tree) if kind == "l" and p.startswith("links/link"))
        if links:
            link = os.path.join(tree, rng.choice(links))
            os.remove(link)
            os.symlink(os.path.join("..", rng.choice(regular_files(tree))), link)
            mtime(link, when + next(tick))
            extra.append("a link retargeted")
    # Every tenth version a small directory moves, its files as they were.
    if k % 10 == 0:
        small = [d for d in dirs if d.count("/") >= 2 and 2 <= sum(1 for p in files if p.startswith(d + "/")) <= 40]
        if small:
            d = rng.choice(small)
            dest = os.path.join(os.path.dirname(os.path.dirname(d)), f"moved-{k}-{os.path.basename(d)}")
            if os.path.isdir(os.path.join(tree, d)) and not os.path.lexists(os.path.join(tree, dest)):
                os.rename(os.path.join(tree, d), os.path.join(tree, dest))
                extra.append(f"directory {d} moved")
    print(
        f"version {k}: {edited} edited, {moved} moved, {deleted} deleted, {n_new} new, "
        f"log +{grown} lines, database {len(changed)} pages" + "".join(", " + e for e in extra)
    )


def entries(tree):
    """The manifest's lines: kind, mode, time, size, digest or target, name."""
    lines = []
    for p, kind in walk(tree):
        full = os.path.join(tree, p)
        st = os.lstat(full)
        # Extraction never restores set-uid and set-gid bits.
        mode = f"{stat.S_IMODE(st.st_mode) & ~0o6000:o}"
        if kind == "f":
            h = hashlib.sha256()
            with open(full, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            lines.append(f"f\t{mode}\t{st.st_mtime_ns}\t{st.st_size}\t{h.hexdigest()}\t{p}")
        elif kind == "l":
            lines.append(f"l\t\t\t\t{os.readlink(full)}\t{p}")
        else:
            lines.append(f"d\t{mode}\t\t\t\t{p}")
    return lines


def write_manifest(lines, out):
    with open(out, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(lines) + "\n")


def read_manifest(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().splitlines()


def cmd_manifest(a):
    write_manifest(entries(a.tree), a.out)


def cmd_snapshot(a):
    """A copy of TREE as NEW: hard links to PREV's files that did not change,
    copies of those that did, so that each version costs the disk only its
    changes. TREE itself is never linked to, so its files' change times stay
    as the edits left them (tar's incremental mode reads them)."""
    cur = entries(a.tree)
    write_manifest(cur, a.out_manifest)
    if not a.prev:
        shutil.copytree(a.tree, a.new, symlinks=True, copy_function=shutil.copy2)
        return
    shutil.copytree(a.prev[0], a.new, symlinks=True, copy_function=os.link)
    old = {line.rsplit("\t", 1)[1]: line for line in read_manifest(a.prev[1])}
    now = {line.rsplit("\t", 1)[1]: line for line in cur}
    for p in sorted(set(old) - set(now), reverse=True):  # children before parents
        full = os.path.join(a.new, p)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        elif os.path.lexists(full):
            os.remove(full)
    for p in sorted(now):
        if old.get(p) == now[p]:
            continue
        src, dst = os.path.join(a.tree, p), os.path.join(a.new, p)
        kind = now[p][0]
        if kind == "d":
            os.makedirs(dst, exist_ok=True)
            shutil.copystat(src, dst)
            continue
        if os.path.lexists(dst):
            os.remove(dst)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if kind == "l":
            os.symlink(os.readlink(src), dst)
            st = os.lstat(src)
            os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)
        else:
            shutil.copy2(src, dst)
    if entries(a.new) != cur:
        sys.exit(f"snapshot {a.new} differs from {a.tree}")


def cmd_compare(a):
    want = read_manifest(a.manifest)
    have = entries(a.tree)
    if want == have:
        return
    w, h = set(want), set(have)
    missing = sorted(w - h, key=lambda s: s.rsplit("\t", 1)[1])
    extra = sorted(h - w, key=lambda s: s.rsplit("\t", 1)[1])
    print(f"MISMATCH: {a.tree}: {len(missing)} entries missing or different, {len(extra)} extra or different")
    for line in missing[:15]:
        print("  want " + line.replace("\t", " "))
    for line in extra[:15]:
        print("  have " + line.replace("\t", " "))
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser(description="A deterministic history of a file tree.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("init")
    p.add_argument("tree")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--db-mib", type=int, default=16)
    p = sub.add_parser("step")
    p.add_argument("tree")
    p.add_argument("version", type=int)
    p.add_argument("--seed", type=int, default=1)
    p = sub.add_parser("manifest")
    p.add_argument("tree")
    p.add_argument("out")
    p = sub.add_parser("snapshot")
    p.add_argument("tree")
    p.add_argument("new")
    p.add_argument("out_manifest")
    p.add_argument("--prev", nargs=2, metavar=("PREV", "PREV_MANIFEST"))
    p = sub.add_parser("compare")
    p.add_argument("manifest")
    p.add_argument("tree")
    a = ap.parse_args()
    {"init": cmd_init, "step": cmd_step, "manifest": cmd_manifest, "snapshot": cmd_snapshot, "compare": cmd_compare}[a.cmd](a)


if __name__ == "__main__":
    main()
