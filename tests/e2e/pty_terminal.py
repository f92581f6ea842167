#!/usr/bin/env python3
"""A terminal for the end-to-end tests, on a real pseudo-terminal.

  pty_terminal.py run [OPTIONS] -- COMMAND...
    Runs COMMAND on a fresh pseudo-terminal, as its session's foreground
    process, and plays the terminal: it answers each cursor query (ESC [ 6 n)
    with the position given, after the delay given (or never), sends the input
    given (before the start, at the times given, or once the program has
    written a text), and sends signals. Every byte the program writes is kept
    in the output file, and drawn on a model of the screen (a terminal that
    does not wrap lines anew on a resize). At the end it prints one line per
    fact:
      status=N           the exit status (or -SIGNAL when a signal ended it)
      mode=same|changed  whether the terminal's mode is the one it started with
      queries=N          the cursor queries seen
      left=HEX           the input the terminal still holds for the next reader
      bytes=N            the bytes the program wrote
      rewritten=N        the characters written over the same character in the
                         same colours (writes that change nothing; plain blanks
                         over blanks aside)
    With --refuse-tiocsti the kernel refuses the program every request to put
    bytes into the terminal's input (TIOCSTI), as kernels that keep it to the
    administrator do (dev.tty.legacy_tiocsti = 0), by a seccomp filter. With
    --busy the terminal's output already holds that many bytes (NULs, which a
    terminal ignores) that another program wrote, its file is non-blocking as
    that program left it, and the terminal reads nothing for --stall seconds,
    then --read-rate bytes a second: a busy, slow link.
  pty_terminal.py relay [--delay S] [--after-query HEX] -- COMMAND...
    Runs COMMAND on a fresh pseudo-terminal between it and this terminal, and
    hands it what this terminal sends S seconds late, in order: the far end of
    a slow link, where a terminal's answers arrive late. Output goes through at
    once; size changes are passed on. With --after-query, the bytes HEX reach
    the program at once after its first cursor query has gone out, before
    the answer: a key pressed while the program waits for it.
"""
import argparse
import codecs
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


WIDE = "\u2060"  # the second cell of a wide character, in the screen file


def locale_widths(name):
    """The columns the C library gives each character in locale NAME."""
    libc = ctypes.CDLL(None)
    libc.setlocale.restype = ctypes.c_char_p
    if not libc.setlocale(0, name.encode()):  # LC_CTYPE
        raise SystemExit("pty_terminal.py: no locale %s" % name)
    return lambda char: libc.wcwidth(ctypes.c_wchar(char))


class Screen:
    """The cells of a terminal of ROWS x COLS as the program's bytes draw them:
    cursor moves, line feeds (scrolling), erasing, colours and text in a
    charset (UTF-8 unless told), each character as wide as `width` says;
    counts the characters written over themselves."""

    def __init__(self, rows, cols, row, col, charset="utf-8", width=None):
        self.rows, self.cols = rows, cols
        self.cells = [[(" ", ()) for _ in range(cols)] for _ in range(rows)]
        self.row, self.col, self.saved, self.wrap = row, col, (row, col), False
        self.pen = ()
        self.rewritten = 0
        self.state, self.text = "text", b""
        self.decoder = codecs.getincrementaldecoder(charset)(errors="replace")
        self.width = width or (lambda char: 1)

    def feed(self, data):
        for b in data:
            self.byte(b)

    def byte(self, b):
        if self.state == "esc":
            self.state = "text"
            if b == 0x5B:
                self.state, self.text = "csi", b""
            elif b == 0x37:
                self.saved = (self.row, self.col)
            elif b == 0x38:
                self.row, self.col = self.saved
                self.wrap = False
            return
        if self.state == "csi":
            if 0x40 <= b <= 0x7E:
                self.state = "text"
                self.csi(self.text.decode("latin-1"), chr(b))
            elif b == 0x18:
                self.state = "text"
            else:
                self.text += bytes([b])
            return
        if b == 0x1B:
            self.state = "esc"
        elif b == 0x0D:
            self.col, self.wrap = 0, False
        elif b == 0x0A:
            self.line_feed()
        elif b < 0x20 or b == 0x7F:
            pass
        else:
            for char in self.decoder.decode(bytes([b])):
                self.put(char)

    def line_feed(self):
        self.wrap = False
        if self.row == self.rows - 1:
            self.cells.pop(0)
            self.cells.append([(" ", ()) for _ in range(self.cols)])
        else:
            self.row += 1

    def put(self, char):
        wide = self.width(char) == 2
        if self.wrap or (wide and self.col == self.cols - 1):
            self.col = 0
            self.line_feed()
        if self.cells[self.row][self.col] == (char, self.pen) and (char != " " or self.pen):
            self.rewritten += 1
        self.cells[self.row][self.col] = (char, self.pen)
        if wide:
            self.col += 1
            self.cells[self.row][self.col] = (WIDE, self.pen)
        if self.col == self.cols - 1:
            self.wrap = True
        else:
            self.col += 1

    def csi(self, params, final):
        private = params.startswith("?")
        numbers = [int(p) if p.isdigit() else 0 for p in params.lstrip("?").rstrip(" ").split(";")]
        n = max(numbers[0], 1)
        self.wrap = False if final in "HABCDJK" else self.wrap
        if final == "H":
            self.row = min(max(numbers[0], 1), self.rows) - 1
            self.col = min(max(numbers[1] if len(numbers) > 1 else 1, 1), self.cols) - 1
        elif final == "A":
            self.row = max(self.row - n, 0)
        elif final == "B":
            self.row = min(self.row + n, self.rows - 1)
        elif final == "C":
            self.col = min(self.col + n, self.cols - 1)
        elif final == "D":
            self.col = max(self.col - n, 0)
        elif final == "J":
            for c in range(self.col, self.cols):
                self.cells[self.row][c] = (" ", ())
            for r in range(self.row + 1, self.rows):
                self.cells[r] = [(" ", ()) for _ in range(self.cols)]
        elif final == "K":
            start = 0 if numbers[0] == 2 else self.col
            for c in range(start, self.cols):
                self.cells[self.row][c] = (" ", ())
        elif final == "m" and not private:
            pen = dict(self.pen)
            for p in numbers:
                if p == 0:
                    pen = {}
                elif p == 5:
                    pen["blink"] = 1
                elif p == 25:
                    pen.pop("blink", None)
                elif 30 <= p <= 37 or 90 <= p <= 97:
                    pen["fg"] = p
                elif 40 <= p <= 47:
                    pen["bg"] = p
            self.pen = tuple(sorted(pen.items()))

    def lines(self):
        return ["".join(c for c, _ in row).rstrip() for row in self.cells]


def spawn(command, env, rows, cols, refuse=False, before=None):
    """Forks COMMAND on a new pseudo-terminal; returns (pid, master, probe,
    mode): probe is a descriptor of the terminal's own, mode the terminal's
    mode before the program could change it. With `refuse`, the program may
    not put bytes into the terminal's input; `before(master, slave)` prepares
    the terminal first."""
    master, slave = pty.openpty()
    set_size(master, rows, cols)
    if before:
        before(master, slave)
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


def reads_keys(probe):
    """Whether the terminal is in the raw mode of a key wait: no line
    editing, no signals."""
    return not termios.tcgetattr(probe)[3] & (termios.ICANON | termios.ISIG)


SPEEDS = {str(n): getattr(termios, "B%d" % n) for n in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)}


def run(args):
    env = {k: v for k, v in os.environ.items() if not args.clean_env or k in ("PATH", "HOME")}
    for setting in args.env:
        key, _, value = setting.partition("=")
        env[key] = value
    for key in args.unset:
        env.pop(key, None)
    filler = 0

    def prepare(master, slave):
        nonlocal filler
        mode = termios.tcgetattr(slave)
        if args.speed:
            mode[4] = mode[5] = SPEEDS[args.speed]
        termios.tcsetattr(slave, termios.TCSANOW, mode)
        if args.typed_ahead:
            os.write(master, bytes.fromhex(args.typed_ahead))
        if args.busy:
            flags = fcntl.fcntl(slave, fcntl.F_GETFL)
            fcntl.fcntl(slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            while filler < args.busy:
                try:
                    filler += os.write(slave, b"\0" * min(4096, args.busy - filler))
                except BlockingIOError:
                    break

    pid, master, probe, start_mode = spawn(args.command, env, args.rows, args.cols,
                                           args.refuse_tiocsti, prepare)
    row, _, col = args.cursor.partition(";")
    screen = Screen(args.rows, args.cols, max(int(row or 1), 1) - 1, max(int(col or 1), 1) - 1,
                    args.charset, locale_widths(args.widths) if args.widths else None)
    events = []  # (time, kind, value), in time order
    for item in args.input:
        at, _, data = item.partition(":")
        events.append((float(at), "input", bytes.fromhex(data)))
    for item in args.signal:
        at, _, sig = item.partition(":")
        events.append((float(at), "signal", getattr(signal, sig)))
    events.sort(key=lambda e: e[0])
    triggers = []  # (text, kind, value), in order: each once the output holds its text
    for item in args.input_after:
        text, _, data = item.rpartition(":")
        triggers.append((text.encode(), "input", bytes.fromhex(data)))
    for item in args.signal_after:
        text, _, sig = item.rpartition(":")
        triggers.append((text.encode(), "signal", getattr(signal, sig)))
    answers = []  # (time due, bytes)
    queries = 0
    output = bytearray()
    begun = time.monotonic()
    status = None
    deadline = begun + args.timeout
    reading_from = begun + args.stall
    read_budget = 0.0
    last_read = begun
    while True:
        now = time.monotonic()
        if status is None:
            done, raw_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(raw_status)
                # What is still on its way is read below; then the end.
                deadline = min(deadline, max(now, reading_from) + 0.3)
        if now >= deadline:
            break
        while events and begun + events[0][0] <= now:
            _, kind, value = events.pop(0)
            if kind == "input":
                os.write(master, value)
            elif kind == "signal" and status is None:
                os.kill(pid, value)
        while triggers and (triggers[0][0] in output or
                            (triggers[0][0] == b"@keys" and reads_keys(probe))):
            _, kind, value = triggers.pop(0)
            if kind == "input":
                os.write(master, value)
            elif kind == "signal" and status is None:
                os.kill(pid, value)
        while answers and answers[0][0] <= now:
            os.write(master, answers.pop(0)[1])
        wake = [deadline]
        if events:
            wake.append(begun + events[0][0])
        if answers:
            wake.append(answers[0][0])
        if now < reading_from:
            time.sleep(max(0.0, min(min(wake), reading_from) - now))
            continue
        room = 65536
        if args.read_rate:
            read_budget = min(read_budget + (now - last_read) * args.read_rate, 4096.0)
            last_read = now
            room = int(read_budget)
            if room < 1:
                time.sleep(0.01)
                continue
        ready, _, _ = select.select([master], [], [], max(0.0, min(min(wake) - now, 0.05)))
        if not ready:
            continue
        try:
            data = os.read(master, room)
        except OSError:
            data = b""
        if not data:
            if status is not None:
                break
            time.sleep(0.01)
            continue
        read_budget -= len(data)
        if filler:
            skip = min(filler, len(data))
            filler -= skip
            data = data[skip:]
        output += data
        screen.feed(data)
        found = data.count(b"\x1b[6n")
        queries += found
        if args.answer_delay >= 0 and found:
            due = time.monotonic() + args.answer_delay
            report = b"\x1b[%sR" % args.cursor.encode()
            burst = bytes.fromhex(args.answer_extra) + report * (found * args.answer_copies)
            if args.answer_split:
                half = len(burst) // 2
                answers += [(due, burst[:half]), (due + args.answer_split, burst[half:])]
            else:
                answers.append((due, burst))
            answers.sort(key=lambda a: a[0])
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
    if args.screen:
        with open(args.screen, "w", encoding="utf-8") as out:
            out.write("\n".join(screen.lines()).rstrip("\n") + "\n")
    print("status=%s" % status)
    print("mode=%s" % ("same" if end_mode == start_mode else "changed"))
    print("queries=%d" % queries)
    print("left=%s" % left.hex())
    print("bytes=%d" % len(output))
    print("rewritten=%d" % screen.rewritten)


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
    tty.setraw(0, termios.TCSANOW)  # what was typed before the relay began stays input
    held = []  # (time due, bytes)
    after_query = bytes.fromhex(args.after_query)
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
                if after_query and b"\x1b[6n" in data:
                    os.write(master, after_query)
                    after_query = b""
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
    r.add_argument("--answer-extra", default="", help="HEX, bytes that arrive just before the answers")
    r.add_argument("--answer-copies", type=int, default=1, help="answers sent for each query")
    r.add_argument("--answer-split", type=float, default=0.0,
                   help="seconds between the first half of the answers and the rest")
    r.add_argument("--typed-ahead", default="", help="HEX, bytes typed before the program starts")
    r.add_argument("--input", action="append", default=[], help="T:HEX, bytes typed at T seconds")
    r.add_argument("--input-after", action="append", default=[],
                   help="TEXT:HEX, bytes typed once the output holds TEXT (in order); "
                        "TEXT @keys: once the terminal is in raw mode, a key wait begun")
    r.add_argument("--signal", action="append", default=[], help="T:SIGNAME, sent at T seconds")
    r.add_argument("--signal-after", action="append", default=[],
                   help="TEXT:SIGNAME, sent once the output holds TEXT (after the inputs)")
    r.add_argument("--env", action="append", default=[], help="NAME=VALUE")
    r.add_argument("--unset", action="append", default=[], help="NAME, left out of the environment")
    r.add_argument("--clean-env", action="store_true", help="only PATH, HOME and the --env settings")
    r.add_argument("--refuse-tiocsti", action="store_true", help="the kernel refuses TIOCSTI to the program")
    r.add_argument("--speed", choices=sorted(SPEEDS), help="the terminal's speed in baud (stty)")
    r.add_argument("--busy", type=int, default=0, help="bytes already waiting in the terminal's output")
    r.add_argument("--stall", type=float, default=0.0, help="seconds before the terminal reads output")
    r.add_argument("--read-rate", type=float, default=0.0, help="bytes a second the terminal reads")
    r.add_argument("--output", help="file for the bytes the program writes")
    r.add_argument("--screen", help="file for the text of the screen model at the end "
                                    "(the second cell of a wide character as U+2060)")
    r.add_argument("--charset", default="utf-8", help="the charset the screen model reads (a Python codec)")
    r.add_argument("--widths", help="the locale whose character widths the screen model takes")
    r.add_argument("--timeout", type=float, default=20.0)
    r.add_argument("command", nargs="+")
    y = sub.add_parser("relay")
    y.add_argument("--delay", type=float, default=0.8)
    y.add_argument("--after-query", default="", help="HEX, typed at once after the first cursor query")
    y.add_argument("command", nargs="+")
    args = parser.parse_args()
    (run if args.what == "run" else relay)(args)


if __name__ == "__main__":
    main()
