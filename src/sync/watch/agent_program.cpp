/*
 * Builds the text of a Python watch agent and the shell line that runs it: limits written as
 * Python assignments, then a fixed body, all wrapped for the remote shell. Once started, the agent
 * reads the root from its input, puts inotify watches on the directories below it and reports
 * ready. It then gathers events into a set of changed paths and a set of directories whose watches
 * are out of date. A poll renews those watches, sends the paths and empties both sets. When events
 * are lost or a limit is passed, the next poll is answered with a reset instead.
 */
#include "sync/watch/agent_program.hpp"

#include "core/base64.hpp"
#include "sftp/limits.hpp"
#include "sync/watch/watch_limits.hpp"

#include <string_view>

namespace pallex::sync {
namespace {

// The agent after its constants. It runs on the host's python3 with the
// standard library alone: inotify is called through ctypes on the C library,
// directories are opened relative to their parent without following links and
// watched through /proc/self/fd, so a rename while arming cannot move a watch
// onto another directory. It answers exactly one line per line it is sent.
constexpr std::string_view kAgentBody = R"py(
import errno, json, os, select, stat, struct, sys, time

IN_MODIFY = 0x2
IN_ATTRIB = 0x4
IN_CLOSE_WRITE = 0x8
IN_MOVED_FROM = 0x40
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_UNMOUNT = 0x2000
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x1000000
IN_ISDIR = 0x40000000
WATCH_MASK = (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
              | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
TOPOLOGY = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
INVALIDATING = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED
DIRECTORY_OPEN = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# A name that vanished, is no longer a directory or is a link: passed over.
VANISHED = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP)
EVENT = struct.Struct("iIII")


class Stop(Exception):
    """Ends the agent with an unavailable reply giving `reason`."""

    def __init__(self, reason):
        Exception.__init__(self, reason)
        self.reason = reason


def reply(message):
    data = (json.dumps(message, separators=(",", ":"), ensure_ascii=True) + "\n").encode("ascii")
    while data:
        data = data[os.write(1, data):]


def as_text(path):
    # Bytes that are not UTF-8 become lone surrogates, written as \udcXX escapes.
    return path.decode("utf-8", "surrogateescape")


def parents(path):
    at = path.find(b"/")
    while at >= 0:
        yield path[:at]
        at = path.find(b"/", at + 1)


class Input:
    def __init__(self):
        self.pending = b""

    def line(self, limit):
        """The next line, newline included, of at most `limit` bytes; None past the limit or at the end."""
        while True:
            end = self.pending.find(b"\n", 0, limit)
            if end >= 0:
                line, self.pending = self.pending[:end + 1], self.pending[end + 1:]
                return line
            if len(self.pending) >= limit:
                return None
            chunk = os.read(0, limit - len(self.pending))
            if not chunk:
                return None
            self.pending += chunk


def read_root(line):
    try:
        request = json.loads(line.decode("utf-8")) if line is not None else None
    except ValueError:
        request = None
    root = request.get("root") if isinstance(request, dict) else None
    if not isinstance(root, str):
        raise Stop("invalid_input")
    try:
        root = root.encode("utf-8", "surrogateescape")
    except UnicodeError:
        raise Stop("invalid_input")
    if b"\0" in root:
        raise Stop("invalid_input")
    return root


def is_canonical(root):
    if not root.startswith(b"/"):
        return False
    if root != b"/":
        if any(part in (b"", b".", b"..") for part in root[1:].split(b"/")):
            return False
    return os.path.realpath(root) == root


class Watcher:
    def __init__(self, root):
        try:
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            self.add_watch = libc.inotify_add_watch
            self.add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
            self.rm_watch = libc.inotify_rm_watch
            self.rm_watch.argtypes = [ctypes.c_int, ctypes.c_int]
            self.errno = ctypes.get_errno
            self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        except (ImportError, OSError, AttributeError):
            raise Stop("inotify_unavailable")
        if self.fd < 0:
            raise Stop("inotify_unavailable")
        self.root = root
        self.watches = {}
        self.dirty = set()
        self.topology = set()
        self.path_bytes = 0
        self.reset = None
        self.failure = None
        self.root_fd = os.open(root, DIRECTORY_OPEN)
        found = os.fstat(self.root_fd)
        self.identity = (found.st_dev, found.st_ino)
        self.arm(b"", self.root_fd)

    def arm(self, path, fd):
        if len(self.watches) >= DIRECTORY_MAX:
            raise Stop("directory_budget")
        # The watch binds to the directory that was opened, whatever its name points to later.
        wd = self.add_watch(self.fd, b"/proc/self/fd/%d" % fd, WATCH_MASK)
        if wd < 0 or wd in self.watches:
            raise Stop("inotify_unavailable")
        self.watches[wd] = path
        with os.scandir(b"/proc/self/fd/%d" % fd) as entries:
            names = [entry.name for entry in entries if entry.is_dir(follow_symlinks=False)]
        for name in names:
            try:
                child = os.open(name, DIRECTORY_OPEN, dir_fd=fd)
            except OSError as error:
                if error.errno in VANISHED:
                    continue
                raise
            try:
                self.arm(path + b"/" + name if path else name, child)
            finally:
                os.close(child)

    def collect(self):
        try:
            for _ in range(READS_PER_WAKEUP):
                try:
                    data = os.read(self.fd, READ_BYTES)
                except BlockingIOError:
                    return
                if self.take(data):
                    return
        except OSError:
            self.failure = "filesystem_error"
            return
        self.reset = "event_budget"

    def take(self, data):
        """Records the events of one read; true when a reset is pending."""
        offset = 0
        while offset < len(data):
            wd, mask, _, length = EVENT.unpack_from(data, offset)
            name = data[offset + EVENT.size:offset + EVENT.size + length].rstrip(b"\0")
            offset += EVENT.size + length
            if mask & IN_Q_OVERFLOW:
                self.reset = "kernel_overflow"
                return True
            if mask & IN_UNMOUNT:
                self.reset = "invalidated_watch"
                return True
            watched = self.watches.get(wd)
            if watched is None:
                continue
            path = (watched + b"/" + name if watched else name) if name else watched
            if mask & INVALIDATING:
                if not watched:
                    self.reset = "root_changed"
                    return True
                self.topology.add(watched)
            elif mask & TOPOLOGY and mask & IN_ISDIR:
                self.topology.add(path)
            if path and not path.endswith(PARTIAL_SUFFIX) and path not in self.dirty:
                self.dirty.add(path)
                self.path_bytes += len(path)
            if (len(self.dirty) > CHANGED_PATH_MAX or len(self.topology) > TOPOLOGY_MAX
                    or self.path_bytes > PATH_BYTES_MAX):
                self.reset = "event_budget"
                return True
        return False

    def root_moved(self):
        try:
            found = os.lstat(self.root)
        except (FileNotFoundError, NotADirectoryError):
            return True
        return not stat.S_ISDIR(found.st_mode) or (found.st_dev, found.st_ino) != self.identity

    def rearm(self):
        scopes = set(path for path in self.topology if not any(p in self.topology for p in parents(path)))
        for wd, path in list(self.watches.items()):
            if path in scopes or any(p in scopes for p in parents(path)):
                if self.rm_watch(self.fd, wd) < 0 and self.errno() != errno.EINVAL:
                    raise Stop("inotify_unavailable")
                del self.watches[wd]
        for scope in sorted(scopes):
            fd = self.open_below_root(scope)
            if fd is not None:
                try:
                    self.arm(scope, fd)
                finally:
                    os.close(fd)

    def open_below_root(self, path):
        """The directory at `path` opened from the root without following links; None when it is not one."""
        fd = self.root_fd
        for part in path.split(b"/"):
            try:
                below = os.open(part, DIRECTORY_OPEN, dir_fd=fd)
            except OSError as error:
                below = None
                if error.errno not in VANISHED:
                    raise
            finally:
                if fd != self.root_fd:
                    os.close(fd)
            if below is None:
                return None
            fd = below
        return fd

    def answer(self):
        """Answers one poll; false when the agent ends after it."""
        if self.failure is not None:
            raise Stop(self.failure)
        if self.reset is None and self.root_moved():
            self.reset = "root_changed"
        if self.reset is not None:
            reply({"state": "reset", "reason": self.reset})
            return False
        if self.topology:
            self.rearm()
        reply({"state": "changes", "paths": sorted(as_text(path) for path in self.dirty)})
        self.dirty = set()
        self.topology = set()
        self.path_bytes = 0
        return True

    def quiet(self):
        return self.reset is not None or self.failure is not None


def serve(source):
    root = read_root(source.line(START_LINE_MAX))
    if not sys.platform.startswith("linux") or not is_canonical(root):
        raise Stop("unsupported_root")
    watcher = Watcher(root)
    reply({"state": "ready"})
    deadline = time.monotonic() + IDLE_SECONDS
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        waited = [0] if watcher.quiet() else [0, watcher.fd]
        readable = select.select(waited, [], [], left)[0]
        if not watcher.quiet():
            watcher.collect()
        if 0 in readable:
            if source.line(POLL_LINE_MAX) != b"poll\n" or not watcher.answer():
                return
            deadline = time.monotonic() + IDLE_SECONDS


def main():
    reason = None
    try:
        serve(Input())
    except Stop as stop:
        reason = stop.reason
    except RecursionError:
        reason = "directory_budget"
    except OSError:
        reason = "filesystem_error"
    except Exception:
        reason = "internal_error"
    if reason is not None:
        try:
            reply({"state": "unavailable", "reason": reason})
        except OSError:
            pass


main()
)py";

// Gives one Python assignment on its own line: 4096 for READ_BYTES becomes "READ_BYTES = 4096".
// The value goes in as bare decimal digits, so text cannot pass through here.
std::string constant(std::string_view name, std::size_t value) {
  return std::string(name) + " = " + std::to_string(value) + "\n";
}

}  // namespace

// The assignments must come before the body, whose last statement calls main() and so reads them
// at once. A limit the body uses but that is not assigned here raises NameError, which main()
// reports as internal_error. Their order among themselves is free, as none refers to another.
std::string watch_agent_program() {
  std::string program;
  // Counts the newline and the JSON as sent, escapes included. A start line without a newline
  // within this limit is answered like malformed JSON, with invalid_input.
  program += constant("START_LINE_MAX", kAgentStartLineMaxBytes);
  // Must be at least 5, the length of "poll" with its newline; a longer line that overruns the
  // limit ends the agent without a reply.
  program += constant("POLL_LINE_MAX", kAgentPollLineMaxBytes);
  // The root counts too: arm() compares the number of watches before it adds one, so a limit of 3
  // admits the root and two directories below it, and the next one ends the agent with
  // directory_budget. The limit also holds when a poll renews watches; rearm() removes the old
  // ones first, so they are not counted twice.
  program += constant("DIRECTORY_MAX", kAgentMaxDirectories);
  // Counts distinct paths since the last answered poll, so repeated writes to one file take one
  // place. Exactly this many are still reported; one more turns the next answer into a reset with
  // event_budget.
  program += constant("CHANGED_PATH_MAX", kAgentMaxChangedPaths);
  // Counts directories created, deleted or moved since the last answered poll. Before replying,
  // rearm() drops the watches at and below each and opens its path anew from the root. With "a"
  // and "a/b" in the set both count here, but only "a" is armed again, as that covers "a/b".
  program += constant("TOPOLOGY_MAX", kAgentMaxTopologyDirectories);
  // Sums raw path lengths in bytes, while the reply escapes what is not printable ASCII. A byte
  // that is not UTF-8 takes six characters there, so a reply line can be about six times as long
  // as this limit.
  program += constant("PATH_BYTES_MAX", kAgentMaxPathBytes);
  // collect() has to find the queue empty within this many reads. With 4, three reads may bring
  // events and the fourth must find nothing; otherwise the agent gives up on the backlog and
  // prepares a reset with event_budget.
  program += constant("READS_PER_WAKEUP", kAgentReadsPerWakeup);
  // Must have room for an event with the longest file name, because inotify fails a read whose
  // buffer is too small for the next event, and the agent then ends with filesystem_error. The
  // kernel returns whole events only, so take() keeps no remainder between reads.
  program += constant("READ_BYTES", kAgentReadBytes);
  // count() drops the unit and the agent adds the number to time.monotonic(), so agent_idle has to
  // be in seconds. Only a poll answered with changes moves the deadline; file events do not, so an
  // agent that is no longer polled ends even on a busy root.
  program += constant("IDLE_SECONDS", static_cast<std::size_t>(watch_timing().agent_idle.count()));
  // The suffix enters a Python bytes literal unescaped, so it must be ASCII without a quote,
  // backslash or newline. Paths ending in it are left out of the changed set, but a directory so
  // named still gets its watches renewed.
  program += "PARTIAL_SUFFIX = b\"";
  program += sftp::kPartialFileSuffix;
  program += "\"\n";
  // The body is a raw literal so that escapes such as \0 reach Python as written; in an ordinary
  // literal that one would become a zero byte and cut the string_view short.
  program += kAgentBody;
  return program;
}

// exec puts python3 in the shell's place, so no shell stays behind while the agent runs. The
// program goes through -c because standard input carries the protocol. Base64 makes 4 characters
// of 3 bytes: a program of 12,000 bytes adds 16,000 characters to the line.
std::string watch_agent_command_line() {
  // The remote login shell may be any shell (sh, bash, zsh, fish, csh): inside
  // single quotes some of them still treat '!', '\\' or a newline specially, so
  // the program travels as base64 and the line holds nothing any shell changes.
  return "exec python3 -I -B -u -c 'import base64;exec(base64.b64decode(\"" + core::base64_encode(watch_agent_program()) +
         "\"))'";
}

}  // namespace pallex::sync
