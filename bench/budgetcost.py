"""What the benches share to show the cost of the budget of symbolic work (a
helper, not a bench): the count of the requests that vqk.io's helper
processes serve, the helpers' readiness, the resident size, and the cost of
one request with next to no work.

vqk.io sends each piece of symbolic work (parsing, solving, evaluating) to a
helper process: a fresh interpreter that runs vqk._symbolic, started with
posix_spawn (one at the import of vqk.io, kept while idle). A request goes as
one envelope pickled with pickle.dumps, (seconds, (kind, ...)), kind one of
parse, solve, invert and evaluate; `count_requests` wraps pickle.dumps and
counts those envelopes. The helpers' own reads check that count: their read
syscalls (syscr in /proc/<pid>/io) for this process's children that run
vqk._symbolic (listed in /proc/self/task/*/children). A helper that waits for
a request blocks in the read of its head (read(3, _, 9), seen in
/proc/<pid>/syscall) and reads nothing; a request makes two reads (its head,
its body), and its work two more for each module file that sympy imports at
its first use (the parse of "y+1" in a fresh helper: 34 reads). So the reads
alone do not count the requests, but a helper that read means a request: a
`Window` whose count is 0 while a helper that was waiting at its start read,
or a helper started or ended, is an error (the count would have missed a
request). Only the standard library's os and time are imported here, so that
importing this module changes no start-up figure.
"""
import os
import time

KINDS = ("parse", "solve", "invert", "evaluate")
_counted = {"requests": 0, "first": None}
_first_request_hooks = []


def count_requests():
    """Counts from now on the requests that vqk.io sends to its helpers (once
    per process; pickle.dumps wrapped)."""
    import pickle
    import threading
    if getattr(pickle.dumps, "_counts_requests", False):
        return
    real, lock = pickle.dumps, threading.Lock()

    def dumps(obj, *args, **kwargs):
        if (type(obj) is tuple and len(obj) == 2 and type(obj[0]) is float and type(obj[1]) is tuple
                and obj[1] and obj[1][0] in KINDS):
            with lock:
                _counted["requests"] += 1
                first = _counted["first"] is None
                if first:
                    _counted["first"] = time.perf_counter()
            if first:
                for hook in _first_request_hooks:
                    hook()
        return real(obj, *args, **kwargs)
    dumps._counts_requests = True
    pickle.dumps = dumps


def requests():
    """The requests sent to the helpers since count_requests()."""
    return _counted["requests"]


def first_request():
    """perf_counter() at the first request counted (None before it)."""
    return _counted["first"]


def on_first_request(hook):
    """`hook()` is called at the first request counted, before it is sent."""
    _first_request_hooks.append(hook)


def helpers():
    """The pids of this process's helper processes (children that run
    vqk._symbolic)."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                pids = f.read().split()
        except OSError:     # a thread that ended meanwhile
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"\0vqk._symbolic\0" in f.read():
                        found.append(int(pid))
            except OSError:
                pass
    return found


def helper_reads(pids):
    """pid -> the read syscalls the helper made so far (helpers that ended
    are left out)."""
    reads = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/io") as f:
                for line in f:
                    if line.startswith("syscr:"):
                        reads[pid] = int(line.split()[1])
        except OSError:
            pass
    return reads


def waiting(pid):
    """Whether the helper waits for a request: blocked in read(3, _, 9), the
    read of a request's head."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 3 and fields[1] == "0x3" and fields[3] == "0x9"


def wait_ready(timeout=120.0, poll=0.001):
    """Waits until this process has a helper and every helper waits for a
    request; returns the seconds waited (0 where they did at once)."""
    start = time.perf_counter()
    at_once = True
    while True:
        pids = helpers()
        if pids and all(waiting(pid) for pid in pids):
            return 0.0 if at_once else time.perf_counter() - start
        if time.perf_counter() - start > timeout:
            raise RuntimeError(f"no helper of vqk.io was ready after {timeout:g} s")
        at_once = False
        time.sleep(poll)


class Window:
    """The requests sent from its start to end(), and the reads of the helpers
    that waited for a request at its start."""

    def __init__(self):
        self.pids = helpers()
        self.reads = helper_reads(pid for pid in self.pids if waiting(pid))
        self.requests = requests()

    def end(self):
        """(requests, helpers' reads); raises where the count missed one."""
        made = requests() - self.requests
        pids = helpers()
        now = helper_reads(pids)
        read = sum(now[pid] - n for pid, n in self.reads.items() if pid in now)
        started = set(pids) - set(self.pids)
        ended = set(self.pids) - set(pids)
        if not made and (read or started or ended):
            raise RuntimeError(f"no request counted, but the helpers read {read} times, "
                               f"{len(started)} started and {len(ended)} ended: the count misses requests")
        return made, read


def helper_usage():
    """The helpers now: (how many, their processor seconds, their resident
    bytes)."""
    pids = helpers()
    cpu = rss = 0.0
    ticks = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            cpu += (int(fields[11]) + int(fields[12])) / ticks
            rss += resident_bytes(pid)
        except OSError:
            pass
    return len(pids), cpu, rss


def after_import(name, hook):
    """`hook(seconds)` once the module `name` has been made, with the seconds
    its making took (the loader's create_module and exec_module: the module's
    own code and what it imports), before its importer goes on."""
    import importlib.abc
    import importlib.util
    import sys

    class Watch(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path, target=None):
            if fullname != name:
                return None
            sys.meta_path.remove(self)
            spec = importlib.util.find_spec(fullname)
            loader = spec.loader
            create, execute = loader.create_module, loader.exec_module
            started = []

            def create_module(spec):
                started.append(time.perf_counter())
                return create(spec)

            def exec_module(module):
                execute(module)
                hook(time.perf_counter() - started[0])
            loader.create_module, loader.exec_module = create_module, exec_module
            return spec
    sys.meta_path.insert(0, Watch())


class HelperStart:
    """vqk.io's import and the start of the helper it starts: made before
    vqk.io is imported. `import_seconds` is the import's, `imported` the
    perf_counter() at its end, from which on the requests are counted (no
    request comes before it); with `watch`, a thread looks every 2 ms
    whether the helper waits for its first request (ready_after() gives the
    seconds from the import's end until then). At the first request,
    `first` is its perf_counter() and `waited` the seconds it waits for the
    helpers still starting (0 where every one waits for a request)."""

    def __init__(self, watch=True):
        self.imported = self.import_seconds = self.ready = self.first = self.waited = None
        self.watch = watch
        self.thread = None
        after_import("vqk.io", self._imported)
        on_first_request(self._first_request)

    def _imported(self, seconds):
        self.imported, self.import_seconds = time.perf_counter(), seconds
        count_requests()
        if self.watch:
            import threading
            pids = helpers()
            self.thread = threading.Thread(target=self._look, args=(pids,), daemon=True)
            self.thread.start()

    def _look(self, pids):
        while not (pids and all(waiting(pid) for pid in pids)):
            time.sleep(0.002)
            pids = pids or helpers()
        self.ready = time.perf_counter()

    def ready_after(self):
        self.thread.join()
        return self.ready - self.imported

    def _first_request(self):
        self.first = time.perf_counter()
        self.waited = wait_ready()


def resident_bytes(pid="self"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def request_alone(repeat=21):
    """Median seconds of a request with next to no work: the parse of "x"
    through vqk.io (one request to a helper) less the same parse in this
    process."""
    import statistics
    import sympy as sp
    from vqk.io import _sympify
    differences = []
    for _ in range(repeat):
        start = time.perf_counter()
        _sympify("x")
        budgeted = time.perf_counter() - start
        start = time.perf_counter()
        sp.sympify("x")
        differences.append(budgeted - (time.perf_counter() - start))
    return statistics.median(differences)


def spawn_call(repeat=5):
    """Median seconds of the posix_spawn call that starts a helper, timed
    alone in this process: the command line of one of its helpers with the
    helper's file actions (/dev/null on 0 and 1, a pipe on 3 and 4), its code
    replaced by `pass`; each child is waited for after its call is timed."""
    import statistics
    (pid, *_) = helpers()
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
    argv[argv.index("-c") + 1] = "pass"
    took = []
    for _ in range(repeat):
        requests_r, requests_w = os.pipe()
        results_r, results_w = os.pipe()
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_DUP2, requests_r, 3), (os.POSIX_SPAWN_DUP2, results_w, 4)]
        start = time.perf_counter()
        child = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        took.append(time.perf_counter() - start)
        for fd in (requests_r, requests_w, results_r, results_w):
            os.close(fd)
        os.waitpid(child, 0)
    return statistics.median(took)
