#!/usr/bin/env python3
"""A terminal for the end-to-end tests, on a real pseudo-terminal.

  pty_terminal.py run [OPTIONS] -- COMMAND...
    Runs COMMAND on a fresh pseudo-terminal, as its session's foreground
    process, and plays the terminal: it answers each cursor query (ESC [ 6 n)
    with the position given, after the delay given (or never), sends the input
    given at the times given, and sends signals. Every byte the program writes
    is kept in the output file. At the end it prints one line per fact:
      status=N           the exit status (or -SIGNAL when a signal ended it)
      mode=same|changed  whether the terminal's mode is the one it started with
      queries=N          the cursor queries seen
      left=HEX           the input the terminal still holds for the next reader
    With --refuse-tiocsti the kernel refuses the program every request to put
    bytes into the terminal's input (TIOCSTI), as kernels that keep it to the
    administrator do (dev.tty.legacy_tiocsti = 0), by a seccomp filter.
  pty_terminal.py relay [--delay S] -- COMMAND...
    Runs COMMAND on a fresh pseudo-terminal between it and this terminal, and
    hands it what this terminal sends S seconds late, in order: the far end of
    a slow link, where a terminal's answers arrive late. Output goes through at
    once; size changes are passed on.
"""
import argparse
import ctypes
import fcntl
import os
import platform
import pty
import select
import signal
import struct
import termios
import time
import tty


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


# The system call filter's words: (code, jump if true, jump if false, k).
BPF_LOAD_WORD, BPF_JUMP_EQUAL, BPF_RETURN = 0x20, 0x15, 0x06
SECCOMP_ALLOW, SECCOMP_ERRNO = 0x7FFF0000, 0x00050000
# The machine's seccomp name and ioctl's system call number.
MACHINES = {"x86_64": (0xC000003E, 16), "aarch64": (0xC00000B7, 29)}


def refuse_tiocsti():
    """From now on, ioctl(TIOCSTI) fails with EIO in this process and the
    programs it runs."""
    arch, ioctl_number = MACHINES[platform.machine()]
    program = [
        (BPF_LOAD_WORD, 0, 0, 4),  # the system call's machine
        (BPF_JUMP_EQUAL, 0, 5, arch),
        (BPF_LOAD_WORD, 0, 0, 0),  # its number
        (BPF_JUMP_EQUAL, 0, 3, ioctl_number),
        (BPF_LOAD_WORD, 0, 0, 24),  # the low half of its second argument
        (BPF_JUMP_EQUAL, 0, 1, termios.TIOCSTI),
        (BPF_RETURN, 0, 0, SECCOMP_ERRNO | 5),  # EIO
        (BPF_RETURN, 0, 0, SECCOMP_ALLOW),
    ]
    words = (ctypes.c_uint8 * (8 * len(program)))()
    for i, instruction in enumerate(program):
        struct.pack_into("HBBI", words, 8 * i, *instruction)

    class Program(ctypes.Structure):
        _fields_ = [("length", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    filter_program = Program(len(program), ctypes.addressof(words))
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(filter_program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "no seccomp filter")


def spawn(command, env, rows, cols, refuse=False):
    """Forks COMMAND on a new pseudo-terminal; returns (pid, master, probe,
    mode): probe is a descriptor of the terminal's own, mode the terminal's
    mode before the program could change it. With `refuse`, the program may
    not put bytes into the terminal's input."""
    master, slave = pty.openpty()
    set_size(master, rows, cols)
    probe = os.open(os.ttyname(slave), os.O_RDWR | os.O_NOCTTY)
    mode = termios.tcgetattr(probe)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        os.close(master)
        os.close(probe)
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if slave > 2:
            os.close(slave)
        try:
            if refuse:
                refuse_tiocsti()
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    os.close(slave)
    return pid, master, probe, mode


def run(args):
    env = {k: v for k, v in os.environ.items() if not args.clean_env or k in ("PATH", "HOME")}
    for setting in args.env:
        key, _, value = setting.partition("=")
        env[key] = value
    pid, master, probe, start_mode = spawn(args.command, env, args.rows, args.cols, args.refuse_tiocsti)
    events = []  # (time, kind, value), in time order
    for item in args.input:
        at, _, data = item.partition(":")
        events.append((float(at), "input", bytes.fromhex(data)))
    for item in args.signal:
        at, _, sig = item.partition(":")
        events.append((float(at), "signal", getattr(signal, sig)))
    events.sort(key=lambda e: e[0])
    answers = []  # times at which an answer is due
    queries = 0
    output = bytearray()
    begun = time.monotonic()
    status = None
    deadline = begun + args.timeout
    while True:
        now = time.monotonic()
        if status is None:
            done, raw_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(raw_status)
                # What is still on its way is read below; then the end.
                deadline = min(deadline, now + 0.3)
        if now >= deadline:
            break
        while events and begun + events[0][0] <= now:
            _, kind, value = events.pop(0)
            if kind == "input":
                os.write(master, value)
            elif kind == "signal" and status is None:
                os.kill(pid, value)
        while answers and answers[0] <= now:
            answers.pop(0)
            os.write(master, b"\x1b[%sR" % args.cursor.encode())
        wake = [deadline]
        if events:
            wake.append(begun + events[0][0])
        if answers:
            wake.append(answers[0])
        ready, _, _ = select.select([master], [], [], max(0.0, min(min(wake) - now, 0.05)))
        if not ready:
            continue
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if not data:
            if status is not None:
                break
            time.sleep(0.01)
            continue
        output += data
        found = data.count(b"\x1b[6n")
        queries += found
        if args.answer_delay >= 0:
            for _ in range(found):
                answers.append(time.monotonic() + args.answer_delay)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = "timeout"
    end_mode = termios.tcgetattr(probe)
    # What the program left in the terminal's input, read without waiting.
    mode = termios.tcgetattr(probe)
    mode[3] &= ~(termios.ICANON | termios.ECHO)
    mode[6][termios.VMIN] = 0
    mode[6][termios.VTIME] = 0
    termios.tcsetattr(probe, termios.TCSANOW, mode)
    left = bytearray()
    while True:
        try:
            chunk = os.read(probe, 4096)
        except OSError:
            break
        if not chunk:
            break
        left += chunk
    if args.output:
        with open(args.output, "wb") as out:
            out.write(output)
    print("status=%s" % status)
    print("mode=%s" % ("same" if end_mode == start_mode else "changed"))
    print("queries=%d" % queries)
    print("left=%s" % left.hex())


def relay(args):
    rows, cols = os.get_terminal_size(0)[::-1] if os.isatty(0) else (24, 80)
    pid, master, probe, _ = spawn(args.command, dict(os.environ), rows, cols)
    os.close(probe)

    def resized(*_):
        size = os.get_terminal_size(0)
        set_size(master, size.lines, size.columns)
        os.kill(pid, signal.SIGWINCH)

    signal.signal(signal.SIGWINCH, resized)
    saved = termios.tcgetattr(0)
    tty.setraw(0)
    held = []  # (time due, bytes)
    try:
        while True:
            now = time.monotonic()
            while held and held[0][0] <= now:
                os.write(master, held.pop(0)[1])
            timeout = max(0.0, held[0][0] - now) if held else None
            try:
                ready, _, _ = select.select([0, master], [], [], timeout)
            except InterruptedError:
                continue
            if 0 in ready:
                data = os.read(0, 4096)
                if data:
                    held.append((time.monotonic() + args.delay, data))
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""
                if not data:
                    break
                os.write(1, data)
    finally:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
        os.waitpid(pid, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("--rows", type=int, default=24)
    r.add_argument("--cols", type=int, default=80)
    r.add_argument("--cursor", default="24;1", help="the position each answer gives, ROW;COL")
    r.add_argument("--answer-delay", type=float, default=0.0, help="seconds; negative: never answer")
    r.add_argument("--input", action="append", default=[], help="T:HEX, bytes typed at T seconds")
    r.add_argument("--signal", action="append", default=[], help="T:SIGNAME, sent at T seconds")
    r.add_argument("--env", action="append", default=[], help="NAME=VALUE")
    r.add_argument("--clean-env", action="store_true", help="only PATH, HOME and the --env settings")
    r.add_argument("--refuse-tiocsti", action="store_true", help="the kernel refuses TIOCSTI to the program")
    r.add_argument("--output", help="file for the bytes the program writes")
    r.add_argument("--timeout", type=float, default=20.0)
    r.add_argument("command", nargs="+")
    y = sub.add_parser("relay")
    y.add_argument("--delay", type=float, default=0.8)
    y.add_argument("command", nargs="+")
    args = parser.parse_args()
    (run if args.what == "run" else relay)(args)


if __name__ == "__main__":
    main()
