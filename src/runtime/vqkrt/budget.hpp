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
// The copy runs with one thread, the forking one, and touches nothing of the
// others (no Qt, no kernel sockets): it keeps only the standard streams and
// its pipe open, never collects the parent's objects as garbage and ends with
// _exit, so no exit handler or buffered output of the parent runs twice.
#pragma once

#include "shutdown.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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

// One frame: its kind, the length of its bytes (8 bytes, little-endian), the bytes.
inline bool write_frame(int fd, Frame kind, py::bytes payload) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(payload.ptr(), &data, &size) != 0) throw py::error_already_set();
    char head[9] = {kind};
    for (int i = 0; i < 8; ++i) head[1 + i] = char((uint64_t(size) >> (8 * i)) & 0xff);
    return write_all(fd, head, sizeof head) && write_all(fd, data, size_t(size));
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

// Every descriptor from 3 up closed but `keep`.
inline void close_others(int keep) {
#if defined(__linux__) && defined(SYS_close_range)
    bool done = keep <= 3 || syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u) == 0;
    if (done && syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0) return;
#endif
    long most = sysconf(_SC_OPEN_MAX);
    if (most < 0 || most > 65536) most = 65536;
    for (int fd = 3; fd < most; ++fd)
        if (fd != keep) close(fd);
}

inline py::bytes memory_outcome(py::handle dumps) {
    return dumps(py::make_tuple("memory", py::none(), py::list()));
}

// The outcome of a job, pickled: ("ok", result, warnings), ("error",
// exception, warnings), ("foreign", (module, class name, text), warnings) for
// an exception that does not pickle, or ("memory", None, []). The warnings
// shown while it ran go as (message, category) pairs, to be shown again by
// the parent.
inline py::bytes run_job(const std::function<py::object()>& job) {
    py::object dumps = py::module_::import("pickle").attr("dumps");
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
    try {
        py::bytes out = dumps(py::make_tuple(kind, value, kept));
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
        return dumps(py::make_tuple("foreign", described, kept));
    }
}

// The copy: its limits, the job, its outcome down the pipe, _exit.
[[noreturn]] inline void copy_main(int out, pid_t parent, const Budget& budget,
                                   const std::function<py::object()>& job) {
    PyOS_AfterFork_Child();
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(1);
    close_others(out);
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
    // The parent kills the copy when its time is up; the processor time
    // limit only ends a copy that outlives a parent killed itself.
    rlim_t cpu = rlim_t(std::ceil(budget.seconds)) * 4 + 10;
    rlimit cpu_limit{cpu, cpu + 5};
    setrlimit(RLIMIT_CPU, &cpu_limit);
    int status = 3;
    try {
        set_copy_pipe(out);
        py::module_::import("gc").attr("freeze")();
        if (write_frame(out, kOutcome, run_job(job))) status = 0;
    } catch (const std::bad_alloc&) {
        status = 2;
    } catch (py::error_already_set& e) {
        status = e.matches(PyExc_MemoryError) ? 2 : 3;
    }
    _exit(status);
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

// `job()` within `budget` (see above). Where the copy gives no result,
// `refuse` raises the caller's error; an error of the job is raised here as it
// was raised there, and the warnings it gave are given again.
inline py::object within_budget(const Budget& budget, const std::function<py::object()>& job,
                                const Refusal& refuse) {
    if (in_budget_copy()) return job();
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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    const pid_t parent = getpid();
    PyOS_BeforeFork();
    const pid_t pid = fork();
    if (pid == 0) detail::copy_main(fds[1], parent, budget, job);
    const int fork_errno = errno;
    PyOS_AfterFork_Parent();
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        errno = fork_errno;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    detail::Reader reader;
    bool interrupted = false, ended = false;
    // The copy's exit status, once it has ended; -1 where another waiter
    // reaped it first.
    auto reap = [pid](bool kill_first) {
        if (kill_first) kill(pid, SIGKILL);
        int status = 0;
        py::gil_scoped_release unlocked;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        return r == pid ? status : -1;
    };
    try {
        ended = detail::collect(fds[0], budget, reader, interrupted);
    } catch (py::error_already_set&) {
        close(fds[0]);
        reap(true);
        throw;
    }
    close(fds[0]);
    detail::reap_ending(false);
    if (ended && !interrupted && reader.has_outcome) {
        detail::ending_copies().push_back(pid);
    } else {
        const int status = reap(!ended || interrupted);
        if (interrupted) throw py::error_already_set();
        py::object label = detail::label_of(reader);
        if (!ended) refuse(Overrun::Time, label, "");
        const int sig = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (sig == SIGXCPU) refuse(Overrun::Time, label, "");
        // Out of address space: an allocation that fails in a library aborts,
        // and the kernel kills a process it has no memory for.
        if (sig == SIGKILL || sig == SIGABRT || (status >= 0 && !sig && WEXITSTATUS(status) == 2))
            refuse(Overrun::Memory, label, "");
        refuse(Overrun::Crash, label,
               sig           ? "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")"
               : status >= 0 ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "it ended without a result");
    }
    py::object label = detail::label_of(reader);
    py::tuple outcome = py::module_::import("pickle").attr("loads")(py::bytes(reader.outcome));
    if (std::string(py::str(outcome[0])) == "memory") refuse(Overrun::Memory, label, "");
    py::object warn = py::module_::import("warnings").attr("warn");
    for (py::handle w : outcome[2]) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(w);
        warn(pair[0], pair[1]);
    }
    if (std::string(py::str(outcome[0])) == "ok") return outcome[1];
    detail::raise_outcome(outcome);
}

}  // namespace vqkrt
