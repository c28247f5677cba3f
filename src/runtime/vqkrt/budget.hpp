// Work within a budget of time and memory.
//
// `within_budget(budget, job, refuse)` runs `job` in a forked copy of this
// process under the budget's limits and returns its result, pickled back. The
// copy holds every module and object of the moment of the fork (replaced
// module globals included), so the job runs as it would here, while work that
// does not end, or grows without bound, ends with the copy and never with this
// process. The job marks its steps with `budget_step(label)`: each step gets
// the whole time of the budget, and a refusal names the step that overran.
// The waiting thread gives up the interpreter's lock; the copy is killed when
// its time is up, on Ctrl-C and when the interpreter exits. A job started
// inside a copy runs there directly, under the copy's limits.
//
// `KeptCopy` keeps one copy for work that recurs with new data (an evaluation
// on every change of an input): requests of plain data go to it and results
// come back, each request within the budget, without a fork per request.
//
// A copy runs with one thread, the forking one, and touches nothing of the
// others (no Qt, no kernel sockets): it keeps only the standard streams and
// its pipes open, never collects the parent's objects as garbage and ends
// with _exit, so no exit handler or buffered output of the parent runs twice.
#pragma once

#include "shutdown.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace vqkrt {

struct Budget {
    double seconds;
    long long bytes;
};

// Why a job gave no result: its time, its memory, or the copy ended otherwise
// (the detail says how).
enum class Overrun { Time, Memory, Crash };

// Raises the caller's refusal: why, the label of the step that overran (None
// before the first) and a detail.
using Refusal = std::function<void(Overrun, py::handle, const std::string&)>;

namespace detail {

constexpr const char* kCopyPipe = "vqk.budget_pipe";

// The pipe to the parent in a budgeted copy, -1 elsewhere: kept in the
// interpreter's own dictionary, so every module of the copy sees it.
inline int copy_pipe() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* fd = state ? PyDict_GetItemString(state, kCopyPipe) : nullptr;
    return fd ? int(PyLong_AsLong(fd)) : -1;
}

inline void set_copy_pipe(int fd) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state || PyDict_SetItemString(state, kCopyPipe, py::int_(fd).ptr()) < 0)
        throw py::error_already_set();
}

enum Frame : char { kStep = 'S', kOutcome = 'R' };

inline bool write_all(int fd, const char* data, size_t size) {
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One frame: its kind, the length of its bytes (8 bytes, little-endian), the
// bytes. The bytes object is only read: the caller may give up the lock.
inline bool write_frame_bytes(int fd, Frame kind, const py::bytes& payload) {
    const char* data = PyBytes_AS_STRING(payload.ptr());
    const size_t size = size_t(PyBytes_GET_SIZE(payload.ptr()));
    char head[9] = {kind};
    for (int i = 0; i < 8; ++i) head[1 + i] = char((uint64_t(size) >> (8 * i)) & 0xff);
    return write_all(fd, head, sizeof head) && write_all(fd, data, size);
}

inline bool write_frame(int fd, Frame kind, py::bytes payload) {
    return write_frame_bytes(fd, kind, payload);
}

// The size of this process's address space, in bytes (0 where unknown).
inline unsigned long long address_space() {
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// The descriptors from `first` to `last` (-1: all beyond) closed.
inline void close_range_of(int first, int last) {
    if (last >= 0 && last < first) return;
#if defined(__linux__) && defined(SYS_close_range)
    if (syscall(SYS_close_range, unsigned(first), last < 0 ? ~0u : unsigned(last), 0u) == 0) return;
#endif
    long most = sysconf(_SC_OPEN_MAX);
    if (most < 0 || most > 65536) most = 65536;
    for (int fd = first; fd < most && (last < 0 || fd <= last); ++fd) close(fd);
}

inline py::bytes memory_outcome(py::handle dumps) {
    return dumps(py::make_tuple("memory", py::none(), py::list(), py::list()));
}

// The outcome of a job, pickled: ("ok", result, warnings, modules),
// ("error", exception, warnings, modules), ("foreign", (module, class name,
// text), warnings, modules) for an exception that does not pickle, or
// ("memory", None, [], []). The warnings shown while it ran go as (message,
// category) pairs, to be shown again by the parent; the modules it imported
// (sympy imports some at first use) by name, to be imported by the parent
// too, so that later copies find them imported.
inline py::bytes run_job(const std::function<py::object()>& job) {
    py::object dumps = py::module_::import("pickle").attr("dumps");
    py::dict modules = py::module_::import("sys").attr("modules");
    py::set before = py::reinterpret_steal<py::set>(PySet_New(modules.ptr()));
    if (!before) throw py::error_already_set();
    py::object caught =
        py::module_::import("warnings").attr("catch_warnings")(py::arg("record") = true);
    py::list shown = caught.attr("__enter__")();
    const char* kind = "ok";
    py::object value;
    try {
        value = job();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) return memory_outcome(dumps);
        kind = "error";
        value = e.value();
    } catch (const std::bad_alloc&) {
        return memory_outcome(dumps);
    }
    caught.attr("__exit__")(py::none(), py::none(), py::none());
    py::list kept;
    for (py::handle w : shown) kept.append(py::make_tuple(w.attr("message"), w.attr("category")));
    py::list imported;
    for (py::handle name : py::list(modules))
        if (!before.contains(name)) imported.append(name);
    try {
        py::bytes out = dumps(py::make_tuple(kind, value, kept, imported));
        // An exception whose class cannot be made again from its arguments
        // pickles but does not unpickle: found here, not in the parent.
        if (std::strcmp(kind, "error") == 0) py::module_::import("pickle").attr("loads")(out);
        return out;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) return memory_outcome(dumps);
        if (std::strcmp(kind, "ok") == 0) throw;
        py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
        py::tuple described =
            py::make_tuple(cls.attr("__module__"), cls.attr("__qualname__"), py::str(value));
        return dumps(py::make_tuple("foreign", described, kept, imported));
    }
}

// The first steps of a copy: the interpreter's state after a fork, the
// copy's end with the parent, no descriptors but `keep` beyond the standard
// streams, no Ctrl-C (the parent handles it), and the budget's limits.
inline void begin_copy(pid_t parent, std::initializer_list<int> keep, const Budget& budget) {
    PyOS_AfterFork_Child();
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(1);
    int next = 3;
    std::vector<int> kept(keep);
    std::sort(kept.begin(), kept.end());
    for (int fd : kept) {
        close_range_of(next, fd - 1);
        next = fd + 1;
    }
    close_range_of(next, -1);
    std::signal(SIGINT, SIG_IGN);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0) {
        const rlim_t base = rlim_t(address_space()), room = rlim_t(budget.bytes);
        const rlim_t want = room >= RLIM_INFINITY - base ? RLIM_INFINITY : base + room;
        if (want < as.rlim_max) as.rlim_max = want;
        as.rlim_cur = as.rlim_max;
        setrlimit(RLIMIT_AS, &as);
    }
}

// The exit status of a copy that could not send its outcome: 2 where memory
// ran out, 3 otherwise.
template <class Body>
[[noreturn]] void end_copy(Body body) {
    int status = 3;
    try {
        status = body() ? 0 : 3;
    } catch (const std::bad_alloc&) {
        status = 2;
    } catch (py::error_already_set& e) {
        status = e.matches(PyExc_MemoryError) ? 2 : 3;
    }
    _exit(status);
}

// A one-off copy: the job, its outcome down the pipe, _exit.
[[noreturn]] inline void copy_main(int out, pid_t parent, const Budget& budget,
                                   const std::function<py::object()>& job) {
    begin_copy(parent, {out}, budget);
    // The parent kills the copy when its time is up; the processor time
    // limit only ends a copy that outlives a parent killed itself.
    rlim_t cpu = rlim_t(std::ceil(budget.seconds)) * 4 + 10;
    rlimit cpu_limit{cpu, cpu + 5};
    setrlimit(RLIMIT_CPU, &cpu_limit);
    end_copy([&] {
        set_copy_pipe(out);
        py::module_::import("gc").attr("freeze")();
        return write_frame(out, kOutcome, run_job(job));
    });
}

// One frame read whole from `fd` (its bytes in `payload`); false at the end.
inline bool read_frame(int fd, std::string& payload) {
    auto read_all = [fd](char* data, size_t size) {
        while (size) {
            ssize_t n = read(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    };
    char head[9];
    if (!read_all(head, sizeof head)) return false;
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= uint64_t(uint8_t(head[1 + i])) << (8 * i);
    payload.assign(size, '\0');
    return read_all(&payload[0], size);
}

// A kept copy: each request read from `in` is served, its outcome written to
// `out`, until the parent closes its end; one that ran out of memory ends.
[[noreturn]] inline void kept_main(int in, int out, pid_t parent, const Budget& budget,
                                   const std::function<py::object(py::handle)>& serve) {
    begin_copy(parent, {in, out}, budget);
    end_copy([&] {
        set_copy_pipe(out);
        py::module_::import("gc").attr("freeze")();
        py::object loads = py::module_::import("pickle").attr("loads");
        std::string request;
        while (read_frame(in, request)) {
            py::object data = loads(py::bytes(request));
            py::bytes outcome = run_job([&] { return serve(data); });
            if (!write_frame(out, kOutcome, outcome)) return false;
            if (std::string(py::str(loads(outcome).attr("__getitem__")(0))) == "memory")
                return false;
        }
        return true;
    });
}

// Copies that sent their outcome and are still ending: reaped later, so
// that the caller does not wait while the system takes a copy down.
inline std::vector<pid_t>& ending_copies() {
    static std::vector<pid_t> pids;
    return pids;
}

// Reaps the ending copies that have ended (all of them, waiting, when `all`).
inline void reap_ending(bool all) {
    std::vector<pid_t>& pids = ending_copies();
    for (size_t i = 0; i < pids.size();) {
        pid_t r = waitpid(pids[i], nullptr, all ? 0 : WNOHANG);
        if (r == 0) {
            ++i;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        pids.erase(pids.begin() + long(i));  // reaped, or not ours to reap any more
    }
}

// What the parent reads from the copy: frames, the label of the current step
// and the outcome once it has come.
struct Reader {
    std::string buffer;
    std::string label, outcome;
    bool has_label = false, has_outcome = false;
    bool fresh_step = false;  // a step began since the last look

    void feed(const char* data, size_t n) {
        buffer.append(data, n);
        while (buffer.size() >= 9) {
            uint64_t size = 0;
            for (int i = 0; i < 8; ++i) size |= uint64_t(uint8_t(buffer[1 + i])) << (8 * i);
            if (buffer.size() < 9 + size) return;
            std::string payload = buffer.substr(9, size);
            if (buffer[0] == kStep) {
                label = std::move(payload);
                has_label = fresh_step = true;
            } else {
                outcome = std::move(payload);
                has_outcome = true;
            }
            buffer.erase(0, 9 + size);
        }
    }
};

// Reads the copy's frames until it closes the pipe, giving up the lock
// meanwhile. Returns false when a step's time ran out; on a stop or a pending
// signal the error is set and `interrupted` true.
inline bool collect(int in, const Budget& budget, Reader& reader, bool& interrupted) {
    using clock = std::chrono::steady_clock;
    const auto span =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(budget.seconds));
    auto deadline = clock::now() + span;
    char buf[65536];
    interrupted = false;
    for (;;) {
        if (reader.fresh_step) {
            deadline = clock::now() + span;
            reader.fresh_step = false;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{in, POLLIN, 0};
        int ready;
        ssize_t n = 0;
        int read_errno = 0;
        {
            py::gil_scoped_release unlocked;
            ready = poll(&p, 1, int(left < 50 ? left : 50));
            if (ready > 0) {
                n = read(in, buf, sizeof buf);
                read_errno = errno;
            }
        }
        if (ready > 0 && n > 0) {
            reader.feed(buf, size_t(n));
            if (reader.has_outcome) return true;
            continue;
        }
        if (ready > 0 && (n == 0 || read_errno != EINTR)) return true;
        if (stop_requested() || PyErr_CheckSignals() != 0) {
            if (!PyErr_Occurred()) {
                try {
                    stop_point();
                } catch (py::error_already_set& e) {
                    e.restore();
                }
            }
            if ((interrupted = PyErr_Occurred() != nullptr)) return true;
        }
    }
}

inline py::object label_of(const Reader& reader) {
    if (!reader.has_label) return py::none();
    return py::module_::import("pickle").attr("loads")(py::bytes(reader.label));
}

[[noreturn]] inline void raise_outcome(py::tuple outcome) {
    std::string kind = py::str(outcome[0]);
    if (kind == "error") {
        py::object exc = outcome[1];
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    py::tuple described = outcome[1];
    py::object cls;
    try {
        cls = py::module_::import(std::string(py::str(described[0])).c_str()).attr(described[1]);
    } catch (py::error_already_set&) {
    }
    if (!cls || !PyExceptionClass_Check(cls.ptr()))
        cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    PyErr_SetObject(cls.ptr(), py::str(described[2]).ptr());
    throw py::error_already_set();
}

}  // namespace detail

// Inside a budgeted copy: the job begins the step `label` (a picklable object
// the refusal receives), with the whole time of the budget. Elsewhere nothing.
inline void budget_step(py::handle label) {
    int fd = detail::copy_pipe();
    if (fd < 0) return;
    py::bytes payload = py::module_::import("pickle").attr("dumps")(label);
    if (!detail::write_frame(fd, detail::kStep, payload)) _exit(4);
}

inline bool in_budget_copy() { return detail::copy_pipe() >= 0; }

namespace detail {

// Forks a copy that runs `copy` (which never returns); its pid. The
// standard streams are flushed first, so that the copy repeats none of
// their buffered output.
template <class Copy>
pid_t fork_copy(Copy copy) {
    py::object sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = py::getattr(sys, name, py::none());
        if (stream.is_none()) continue;
        try {
            stream.attr("flush")();
        } catch (py::error_already_set&) {
            // A stream that cannot be flushed has nothing the copy could repeat.
        }
    }
    PyOS_BeforeFork();
    const pid_t pid = fork();
    if (pid == 0) copy();
    const int fork_errno = errno;
    PyOS_AfterFork_Parent();
    if (pid < 0) {
        errno = fork_errno;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return pid;
}

inline void new_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// The exit status of the copy `pid`, killed first where `kill_first`; -1
// where another waiter reaped it first.
inline int reap(pid_t pid, bool kill_first) {
    if (kill_first) kill(pid, SIGKILL);
    int status = 0;
    py::gil_scoped_release unlocked;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? status : -1;
}

// Raises the refusal of a copy that ended with `status` before its outcome.
[[noreturn]] inline void refuse_ended(int status, py::handle label, const Refusal& refuse) {
    const int sig = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig == SIGXCPU) refuse(Overrun::Time, label, "");
    // Out of address space: an allocation that fails in a library aborts, and
    // the kernel kills a process it has no memory for.
    if (sig == SIGKILL || sig == SIGABRT || (status >= 0 && !sig && WEXITSTATUS(status) == 2))
        refuse(Overrun::Memory, label, "");
    refuse(Overrun::Crash, label,
           sig           ? "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")"
           : status >= 0 ? "exit status " + std::to_string(WEXITSTATUS(status))
                         : "it ended without a result");
    throw std::logic_error("a refusal that raised nothing");
}

inline bool is_memory(const std::string& outcome) {
    py::tuple t = py::module_::import("pickle").attr("loads")(py::bytes(outcome));
    return std::string(py::str(t[0])) == "memory";
}

// The result of an outcome that came: the warnings it carries given again,
// its error raised, or its value.
inline py::object deliver(const std::string& outcome, py::handle label, const Refusal& refuse) {
    py::tuple t = py::module_::import("pickle").attr("loads")(py::bytes(outcome));
    if (std::string(py::str(t[0])) == "memory") refuse(Overrun::Memory, label, "");
    py::dict modules = py::module_::import("sys").attr("modules");
    py::object import_module = py::module_::import("importlib").attr("import_module");
    for (py::handle name : t[3]) {
        if (modules.contains(name)) continue;
        try {
            import_module(name);
        } catch (py::error_already_set& e) {
            // A module the copy could import and this process cannot is left
            // to the copies; a Ctrl-C is not.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::object warn = py::module_::import("warnings").attr("warn");
    for (py::handle w : t[2]) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(w);
        warn(pair[0], pair[1]);
    }
    if (std::string(py::str(t[0])) == "ok") return t[1];
    raise_outcome(t);
}

}  // namespace detail

// `job()` within `budget` (see above). Where the copy gives no result,
// `refuse` raises the caller's error; an error of the job is raised here as it
// was raised there, and the warnings it gave are given again.
inline py::object within_budget(const Budget& budget, const std::function<py::object()>& job,
                                const Refusal& refuse) {
    if (in_budget_copy()) return job();
    int fds[2];
    detail::new_pipe(fds);
    const pid_t parent = getpid();
    pid_t pid;
    try {
        pid = detail::fork_copy([&] { detail::copy_main(fds[1], parent, budget, job); });
    } catch (py::error_already_set&) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    detail::Reader reader;
    bool interrupted = false, ended = false;
    try {
        ended = detail::collect(fds[0], budget, reader, interrupted);
    } catch (py::error_already_set&) {
        close(fds[0]);
        detail::reap(pid, true);
        throw;
    }
    close(fds[0]);
    detail::reap_ending(false);
    if (ended && !interrupted && reader.has_outcome) {
        // Reaped later: the caller need not wait while the system takes it down.
        detail::ending_copies().push_back(pid);
        return detail::deliver(reader.outcome, detail::label_of(reader), refuse);
    }
    const int status = detail::reap(pid, !ended || interrupted);
    if (interrupted) throw py::error_already_set();
    py::object label = detail::label_of(reader);
    if (!ended) refuse(Overrun::Time, label, "");
    detail::refuse_ended(status, label, refuse);
}

// A copy kept to serve requests of one kind: `serve(request)`, a request and
// its result being plain data that pickle carries. The copy is made at the
// first request, and anew where the objects of `basis` (compared by identity:
// what the copy must share with this process, such as the module it reads)
// or the budget's memory are not those it was made with, after an overrun
// and where it ended for another reason. One request at a time: while it
// serves another thread's request, `run` returns a null object and the
// caller does the work otherwise.
class KeptCopy {
public:
    explicit KeptCopy(std::function<py::object(py::handle)> serve) : serve_(std::move(serve)) {}
    ~KeptCopy() { end(); }
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;

    py::object run(const Budget& budget, py::tuple basis, py::handle request,
                   const Refusal& refuse) {
        if (in_budget_copy()) return serve_(request);
        if (busy_) return py::object();
        busy_ = true;
        struct Idle {
            bool& busy;
            ~Idle() { busy = false; }
        } idle{busy_};
        if (pid_ > 0 && (!same_basis(basis) || bytes_ != budget.bytes)) end();
        py::bytes payload = py::module_::import("pickle").attr("dumps")(request);
        for (int attempt = 0;; ++attempt) {
            const bool fresh = pid_ < 0;
            if (fresh) start(budget, basis);
            bool sent;
            {
                py::gil_scoped_release unlocked;
                sent = detail::write_frame_bytes(to_, detail::kOutcome, payload);
            }
            detail::Reader reader;
            bool interrupted = false, ended = sent;
            if (sent) {
                try {
                    ended = detail::collect(from_, budget, reader, interrupted);
                } catch (py::error_already_set&) {
                    end();
                    throw;
                }
            }
            if (sent && ended && !interrupted && reader.has_outcome) {
                py::object label = detail::label_of(reader);
                if (detail::is_memory(reader.outcome)) end();  // it ends itself
                return detail::deliver(reader.outcome, label, refuse);
            }
            if (interrupted || (sent && !ended)) {
                end();
                if (interrupted) throw py::error_already_set();
                refuse(Overrun::Time, detail::label_of(reader), "");
            }
            // It ended before this request began (its parent thread ended, say):
            // a new copy takes the request.
            if (!reader.has_label && !fresh && attempt == 0) {
                end();
                continue;
            }
            py::object label = detail::label_of(reader);
            close_pipes();
            const int status = detail::reap(pid_, false);
            pid_ = -1;
            detail::refuse_ended(status, label, refuse);
        }
    }

private:
    bool same_basis(py::tuple basis) const {
        if (basis.size() != basis_.size()) return false;
        for (size_t i = 0; i < basis.size(); ++i)
            if (!basis[i].is(basis_[i])) return false;
        return true;
    }

    void start(const Budget& budget, py::tuple basis) {
        int requests[2], results[2];
        detail::new_pipe(requests);
        try {
            detail::new_pipe(results);
        } catch (py::error_already_set&) {
            close(requests[0]);
            close(requests[1]);
            throw;
        }
        const pid_t parent = getpid();
        try {
            pid_ = detail::fork_copy(
                [&] { detail::kept_main(requests[0], results[1], parent, budget, serve_); });
        } catch (py::error_already_set&) {
            for (int fd : {requests[0], requests[1], results[0], results[1]}) close(fd);
            throw;
        }
        close(requests[0]);
        close(results[1]);
        to_ = requests[1];
        from_ = results[0];
        basis_ = basis;
        bytes_ = budget.bytes;
    }

    void close_pipes() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
    }

    void end() {
        close_pipes();
        if (pid_ > 0) detail::reap(pid_, true);
        pid_ = -1;
    }

    std::function<py::object(py::handle)> serve_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    py::tuple basis_;
    long long bytes_ = 0;
    bool busy_ = false;
};

}  // namespace vqkrt
