#!/usr/bin/env python3
"""Power-loss states of a traced run, rebuilt from its system calls.

A file system that loses power keeps what was synced and any part of what
was not, in any order. This tool runs a program under strace in a folder,
then rebuilds states the folder could be left in had the power failed at
some moment of the run, and runs a checker on each.

  powerloss.py trace FOLDER TRACE STDOUT -- PROGRAM ARGS...
      Snapshots FOLDER (its files, flat) into TRACE.start/, syncs, and runs
      PROGRAM in FOLDER under strace, its standard output to STDOUT (a file
      in FOLDER, emptied first), the calls in TRACE.
  powerloss.py check FOLDER TRACE --states N [--seed S] [--jobs J] -- CHECKER ARGS...
      Rebuilds N states and runs CHECKER ARGS... STATE_FOLDER FINAL on each,
      FINAL 1 for a state of the moment the program had ended (every call
      made, what was not synced still at risk), else 0. The checker exits 0
      when the state is sound and prints what is wrong otherwise. Exits 0
      when every state passes; a failing state is kept, and named with the
      way to rebuild it (--only K).

The model, for a moment K (after the K-th call that changes a file):
  - a file's data writes, truncations and changes of mode are kept when a
    sync of that file (fsync, fdatasync; a mode only fsync) came after them,
    before K; of the others, each is kept or lost at random, and those kept
    are put on the file in order or out of it;
  - a folder's entries (a file made, renamed, removed) are kept when a sync
    of the folder came after them; of the others, a random first part is
    kept, in order;
  - the shared-memory index of a write-ahead log (NAME-shm) is never on the
    disk: it is left empty, as SQLite expects after a crash.
Writes are never torn within a call. Calls outside FOLDER are not followed.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

CHANGES = ("pwrite64", "write", "ftruncate", "fsync", "fdatasync", "rename", "renameat",
           "renameat2", "unlink", "unlinkat", "openat", "open", "creat", "fchmod", "close",
           "lseek", "dup", "dup2", "dup3", "fcntl")


def unescape(text):
    """The bytes of a string as strace -xx prints it."""
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))


def syscalls(path):
    """Yields (name, args, result) of each call of the trace, joining the
    halves of calls that another thread interrupted; a call counts where it
    ended, an fsync where it began (a write that ends during it is not
    covered)."""
    pending = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = re.match(r"(\d+) +(.*)", line.rstrip("\n"))
            if not m:
                continue
            pid, rest = m.groups()
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")]
                if rest.startswith(("fsync(", "fdatasync(")):
                    call = re.match(r"(\w+)\((.*)", pending[pid])
                    yield call.group(1), call.group(2).rstrip(" ,"), "0"
                    pending[pid] = None
                continue
            resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)", rest)
            if resumed:
                start = pending.pop(pid, None)
                if start is None:
                    continue
                rest = start + resumed.group(2)
            call = re.match(r"(\w+)\((.*)\) += (.*)$", rest)
            if call and call.group(1) in CHANGES:
                yield call.group(1), call.group(2), call.group(3)


def split_args(args):
    """The top-level arguments of a call, as text."""
    out, depth, quoted, start = [], 0, False, 0
    for i, c in enumerate(args):
        if quoted:
            if c == '"' and args[i - 1] != "\\":
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(args[start:i].strip())
            start = i + 1
    out.append(args[start:].strip())
    return out


def fd_path(arg):
    """The path strace -y shows for a descriptor argument or result."""
    m = re.search(r"<(.*)>", arg)
    return os.fsdecode(unescape(m.group(1))) if m else None


def fd_number(arg):
    m = re.match(r"(-?\d+)", arg)
    return int(m.group(1)) if m else None


class Trace:
    """The calls of a run that change files in the folder, as operations on
    files (objects that names point to) and on the folder's entries."""

    def __init__(self, folder, trace_path):
        self.folder = os.path.realpath(folder)
        self.start = {}  # name -> (bytes, mode)
        start = trace_path + ".start"
        for name in os.listdir(start):
            p = os.path.join(start, name)
            with open(p, "rb") as f:
                self.start[name] = (f.read(), os.stat(p).st_mode & 0o7777)
        self.ops = []
        self.names = {name: i for i, name in enumerate(self.start)}  # name -> object
        self.next_object = len(self.start)
        self.fds = {}  # fd -> [name, position shared by its duplicates]
        self._read(trace_path)

    def _local(self, path):
        if path is None:
            return None
        path = os.path.normpath(os.path.join(self.folder, path))
        return os.path.basename(path) if os.path.dirname(path) == self.folder else None

    def _object(self, name, make=False):
        if name not in self.names and make:
            self.names[name] = self.next_object
            self.next_object += 1
            self.ops.append(("entry", "create", name, self.names[name]))
        return self.names.get(name)

    def _read(self, path):
        for name, args, result in syscalls(path):
            if result.startswith("-1") or result.startswith("?"):
                continue
            a = split_args(args)
            if name in ("openat", "open", "creat"):
                target = self._local(fd_path(result)) or self._local(
                    os.fsdecode(unescape(a[1 if name == "openat" else 0])))
                if target is None or (target.endswith("-shm")):
                    continue
                flags = a[2] if name == "openat" else (a[1] if name == "open" else "O_CREAT")
                obj = self._object(target, make="O_CREAT" in flags or name == "creat")
                if obj is None:
                    continue
                if "O_TRUNC" in flags:
                    self.ops.append(("data", obj, "truncate", 0))
                position = [None if "O_APPEND" in flags else 0]
                self.fds[fd_number(result)] = [target, position]
            elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in a[1]):
                old = self.fds.get(fd_number(a[0]))
                if old:
                    self.fds[fd_number(result)] = old
            elif name == "close":
                self.fds.pop(fd_number(a[0]), None)
            elif name == "lseek":
                entry = self.fds.get(fd_number(a[0]))
                if entry:
                    entry[1][0] = int(result)
            elif name in ("pwrite64", "write"):
                target = self._local(fd_path(a[0]))
                if target is None or target.endswith("-shm"):
                    continue
                obj = self.names.get(target)
                data = unescape(a[1])[: int(result)]
                if name == "pwrite64":
                    offset = int(a[3])
                else:
                    entry = self.fds.setdefault(fd_number(a[0]), [target, [0]])
                    offset = entry[1][0]
                    if offset is None:  # appending
                        offset = -1
                    else:
                        entry[1][0] = offset + len(data)
                if obj is not None:
                    self.ops.append(("data", obj, "write", offset, data))
            elif name == "ftruncate":
                target = self._local(fd_path(a[0]))
                if target and not target.endswith("-shm") and target in self.names:
                    self.ops.append(("data", self.names[target], "truncate", int(a[1])))
            elif name == "fchmod":
                target = self._local(fd_path(a[0]))
                if target in self.names:
                    self.ops.append(("data", self.names[target], "mode", int(a[1], 8)))
            elif name in ("fsync", "fdatasync"):
                path = fd_path(a[0])
                if path and os.path.realpath(path) == self.folder:
                    self.ops.append(("entry", "sync"))
                else:
                    target = self._local(path)
                    if target in self.names:
                        self.ops.append(("sync", self.names[target], name == "fsync"))
            elif name in ("rename", "renameat", "renameat2"):
                old, new = (a[0], a[1]) if name == "rename" else (a[1], a[3])
                old = self._local(os.fsdecode(unescape(old)))
                new = self._local(os.fsdecode(unescape(new)))
                if old in self.names and new:
                    self.names[new] = self.names.pop(old)
                    self.ops.append(("entry", "rename", old, new))
            elif name in ("unlink", "unlinkat"):
                target = self._local(os.fsdecode(unescape(a[0 if name == "unlink" else 1])))
                if target in self.names:
                    del self.names[target]
                    self.ops.append(("entry", "unlink", target))

    def state(self, moment, rng, into):
        """Writes into the folder `into` a state of the moment after `moment`
        operations; returns a line that says which."""
        ops = self.ops[:moment]
        last_sync, last_fsync, last_entry_sync = {}, {}, -1
        for i, op in enumerate(ops):
            if op[0] == "sync":
                last_sync[op[1]] = i
                if op[2]:
                    last_fsync[op[1]] = i
            elif op == ("entry", "sync"):
                last_entry_sync = i
        keep = rng.choice((0.0, 0.5, 1.0, rng.random()))
        shuffled = rng.random() < 0.5
        entries = [i for i, op in enumerate(ops) if op[0] == "entry" and op[1] != "sync"]
        unsynced = [i for i in entries if i > last_entry_sync]
        kept_entries = set(i for i in entries if i < last_entry_sync)
        kept_entries.update(unsynced[: rng.randint(0, len(unsynced))])
        contents = {obj: bytearray(data) for obj, (data, _) in
                    ((self._start_object(n), v) for n, v in self.start.items())}
        modes = {self._start_object(n): mode for n, (_, mode) in self.start.items()}
        late = {}
        for i, op in enumerate(ops):
            if op[0] != "data":
                continue
            obj = op[1]
            covered = last_fsync if op[2] == "mode" else last_sync
            if i < covered.get(obj, -1):
                self._apply(contents, modes, op)
            elif rng.random() < keep:
                late.setdefault(obj, []).append(op)
        for obj, late_ops in late.items():
            if shuffled:
                rng.shuffle(late_ops)
            for op in late_ops:
                self._apply(contents, modes, op)
        names = {n: self._start_object(n) for n in self.start}
        for i in sorted(kept_entries):
            op = ops[i]
            if op[1] == "create":
                names.setdefault(op[2], op[3])
            elif op[1] == "rename":
                if op[2] in names:
                    names[op[3]] = names.pop(op[2])
            elif op[1] == "unlink":
                names.pop(op[2], None)
        for name, obj in names.items():
            path = os.path.join(into, name)
            with open(path, "wb") as f:
                if not name.endswith("-shm"):
                    f.write(contents.get(obj, b""))
            os.chmod(path, modes.get(obj, 0o644))
        return (f"moment {moment} of {len(self.ops)}, keep {keep:.2f}, "
                f"{'out of order' if shuffled else 'in order'}, "
                f"{len(kept_entries)} of {len(entries)} folder entries")

    def _start_object(self, name):
        return list(self.start).index(name)

    @staticmethod
    def _apply(contents, modes, op):
        data = contents.setdefault(op[1], bytearray())
        if op[2] == "write":
            offset, payload = op[3], op[4]
            if offset < 0:
                offset = len(data)
            if len(data) < offset:
                data.extend(bytes(offset - len(data)))
            data[offset:offset + len(payload)] = payload
        elif op[2] == "truncate":
            del data[op[3]:]
            if len(data) < op[3]:
                data.extend(bytes(op[3] - len(data)))
        elif op[2] == "mode":
            modes[op[1]] = op[3]


def trace(argv):
    folder, trace_path, stdout = argv[0], argv[1], argv[2]
    command = argv[argv.index("--") + 1:]
    start = trace_path + ".start"
    shutil.rmtree(start, ignore_errors=True)
    os.makedirs(start)
    open(os.path.join(folder, stdout), "wb").close()
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        if os.path.isfile(p):
            shutil.copy2(p, os.path.join(start, name))
    os.sync()
    with open(os.path.join(folder, stdout), "wb") as out:
        run = subprocess.run(["strace", "-f", "-qq", "-y", "-xx", "-s", "1000000", "-o",
                              trace_path, "-e", "trace=" + ",".join(CHANGES)] + command,
                             cwd=folder, stdout=out)
    return run.returncode


def check(argv):
    folder, trace_path = argv[0], argv[1]
    options = argv[2:argv.index("--")]
    checker = argv[argv.index("--") + 1:]
    opts = dict(zip(options[::2], options[1::2]))
    count, seed = int(opts["--states"]), int(opts.get("--seed", "1"))
    jobs = int(opts.get("--jobs", str(os.cpu_count() or 2)))
    t = Trace(folder, trace_path)
    n = len(t.ops)
    syncs = [i + 1 for i, op in enumerate(t.ops) if op[0] == "sync" or op == ("entry", "sync")]
    plan = []
    rng = random.Random(seed)
    for k in range(count):
        # A fifth of the states at the end (the program ended), the rest at
        # random moments, half of them just before or after a sync.
        r = rng.random()
        if r < 0.2:
            moment = n
        elif r < 0.6 and syncs:
            moment = max(0, min(n, rng.choice(syncs) + rng.randint(-2, 2)))
        else:
            moment = rng.randint(0, n)
        plan.append((k, moment, rng.randrange(1 << 30)))
    if "--only" in opts:
        plan = [p for p in plan if p[0] == int(opts["--only"])]
    work = tempfile.mkdtemp(prefix="powerloss.")

    def run_one(item):
        k, moment, state_seed = item
        into = os.path.join(work, f"state-{k}")
        os.makedirs(into)
        said = t.state(moment, random.Random(state_seed), into)
        r = subprocess.run(checker + [into, "1" if moment == n else "0"], capture_output=True,
                           text=True, errors="replace")
        if r.returncode == 0:
            shutil.rmtree(into)
        return k, said, r.returncode, (r.stdout + r.stderr).strip()

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(run_one, plan))
    failed = [x for x in results if x[2] != 0]
    for k, said, status, out in failed[:10]:
        print(f"FAIL state {k} ({said}): {out}\n  kept in {work}/state-{k}; rebuild it with "
              f"--seed {seed} --only {k}")
    print(f"{len(results)} states ({sum(1 for p in plan if p[1] == n)} after the end) of "
          f"{n} operations ({len(syncs)} syncs): {len(failed)} failed")
    if not failed:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in ("trace", "check"):
        sys.exit(__doc__)
    sys.exit((trace if sys.argv[1] == "trace" else check)(sys.argv[2:]))
