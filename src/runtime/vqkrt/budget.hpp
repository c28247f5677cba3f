// Work within a budget of time and memory, in helper processes.
//
// `Helpers` runs requests of plain data (what pickle carries) in helper
// processes and returns their results, pickled back. A helper is a fresh
// interpreter started with posix_spawn, never a fork of this process: a fork
// of a process whose other threads run library code (a BLAS call, a malloc)
// can hang in that library's fork handlers or leave its locks held in the
// copy. It imports a server module of the package and answers one request at
// a time (`serve_requests`), under the budget's memory limit. A request marks
// its steps with `budget_step(label)`: each step gets the whole time of the
// budget, and a refusal names the step that overran. A helper that overruns
// is killed, so work that does not end, or grows without bound, ends with it;
// the next request starts another. The waiting thread gives up the
// interpreter's lock; Ctrl-C and the interpreter's exit end the wait at once.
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
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vqkrt {

struct Budget {
    double seconds;
    long long bytes;
};

// Why a request gave no result: its time, its memory, or the helper ended
// otherwise.
enum class Overrun { Time, Memory, Crash };

// What a refusal is told: why, the label of the step that overran (None
// before the first), a detail (how the helper ended), and whether the step
// would overrun again (it used its time working, or its memory ran out).
struct Overran {
    Overrun why;
    py::object label;
    std::string detail;
    bool again;
};

// Raises the caller's refusal.
using Refusal = std::function<void(const Overran&)>;

namespace detail {

constexpr const char* kStepPipe = "vqk.budget_pipe";

// The pipe a helper writes its steps to, -1 elsewhere: kept in the
// interpreter's own dictionary, so every module of the helper sees it.
inline int step_pipe() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* fd = state ? PyDict_GetItemString(state, kStepPipe) : nullptr;
    return fd ? int(PyLong_AsLong(fd)) : -1;
}

inline void set_step_pipe(int fd) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state || PyDict_SetItemString(state, kStepPipe, py::int_(fd).ptr()) < 0)
        throw py::error_already_set();
}

// A frame: its kind, the length of its bytes (8 bytes, little-endian), the
// bytes.
enum Frame : char { kStep = 'S', kOutcome = 'R', kReady = 'A', kRequest = 'Q' };

// All `size` bytes of `data` through `fd` by `transfer` (read or write),
// across short counts and interruptions; false where the pipe ended or failed.
template <class Transfer, class Byte>
inline bool transfer_all(Transfer transfer, int fd, Byte* data, size_t size) {
    while (size) {
        ssize_t n = transfer(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

inline bool write_all(int fd, const char* data, size_t size) {
    return transfer_all(::write, fd, data, size);
}

// The bytes object is only read: the caller may give up the lock.
inline bool write_frame(int fd, Frame kind, const py::bytes& payload) {
    const char* data = PyBytes_AS_STRING(payload.ptr());
    const size_t size = size_t(PyBytes_GET_SIZE(payload.ptr()));
    char head[9] = {kind};
    for (int i = 0; i < 8; ++i) head[1 + i] = char((uint64_t(size) >> (8 * i)) & 0xff);
    return write_all(fd, head, sizeof head) && write_all(fd, data, size);
}

// A frame written where the reader may have ended: with SIGPIPE blocked for
// this thread, and one it raised taken back, so that a program that does not
// ignore SIGPIPE (Python does) is not ended by a helper that ended.
inline bool write_frame_to_helper(int fd, Frame kind, const py::bytes& payload) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool sent = write_frame(fd, kind, payload);
    if (!sent && errno == EPIPE) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return sent;
}

// One frame read whole from `fd`; false at the end of the pipe.
inline bool read_frame(int fd, char& kind, std::string& payload) {
    auto read_all = [fd](char* data, size_t size) { return transfer_all(::read, fd, data, size); };
    char head[9];
    if (!read_all(head, sizeof head)) return false;
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= uint64_t(uint8_t(head[1 + i])) << (8 * i);
    kind = head[0];
    payload.assign(size, '\0');
    return size == 0 || read_all(&payload[0], size);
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

inline double cpu_seconds(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The processor time a process has used, in seconds (-1 where unknown).
inline double cpu_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');  // the command may hold spaces
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                          &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline py::bytes memory_outcome(py::handle dumps) {
    return dumps(py::make_tuple("memory", py::none(), py::list()));
}

// The outcome of a request, pickled: ("ok", result, warnings), ("error",
// exception, warnings), ("foreign", (module, class name, text), warnings) for
// an exception that does not pickle, or ("memory", None, []). The warnings
// shown while it ran go as (message, category) pairs, to be shown again by
// the caller.
inline py::bytes run_job(const std::function<py::object()>& job) {
    py::object pickle = py::module_::import("pickle");
    py::object dumps = pickle.attr("dumps");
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
        // pickles but does not unpickle: found here, not by the caller.
        if (std::strcmp(kind, "error") == 0) pickle.attr("loads")(out);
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

// What the caller reads from a helper for one request: frames, the label of
// the current step and the outcome once it has come.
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

// Reads a helper's frames until the outcome has come or the pipe ends, giving
// up the lock meanwhile. Returns false when a step's time ran out (`span`
// from the start, and again from each step's beginning); on a stop or a
// pending signal the error is set and `interrupted` true.
inline bool collect(int in, double span_seconds, Reader& reader, bool& interrupted) {
    using clock = std::chrono::steady_clock;
    const auto span = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::min(span_seconds, 1e9)));
    auto deadline = clock::now() + span;
    char buf[65536];
    interrupted = false;
    for (;;) {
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
    }
}

inline py::object label_of(const Reader& reader) {
    if (!reader.has_label) return py::none();
    return py::module_::import("pickle").attr("loads")(py::bytes(reader.label));
}

[[noreturn]] inline void raise_outcome(py::tuple outcome) {
    if (std::string(py::str(outcome[0])) == "error") {
        py::object exc = outcome[1];
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    py::tuple described = outcome[1];
    py::object cls;
    try {
        cls = py::module_::import(std::string(py::str(described[0])).c_str()).attr(described[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!cls || !PyExceptionClass_Check(cls.ptr()))
        cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    PyErr_SetObject(cls.ptr(), py::str(described[2]).ptr());
    throw py::error_already_set();
}

// The result of an outcome that came: the warnings it carries given again,
// its error raised, or its value.
inline py::object deliver(py::tuple outcome) {
    py::object warn = py::module_::import("warnings").attr("warn");
    for (py::handle w : outcome[2]) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(w);
        warn(pair[0], pair[1]);
    }
    if (std::string(py::str(outcome[0])) == "ok") return outcome[1];
    raise_outcome(outcome);
}

// A descriptor moved to a number of at least `least`, closed on exec.
inline int moved_up(int fd, int least) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, least);
    if (moved < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    close(fd);
    return moved;
}

inline void new_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    fds[0] = moved_up(fds[0], 10);
    fds[1] = moved_up(fds[1], 10);
}

}  // namespace detail

// Inside a helper: the request begins the step `label` (a picklable object
// the refusal receives), with the whole time of the budget. Elsewhere nothing.
inline void budget_step(py::handle label) {
    int fd = detail::step_pipe();
    if (fd < 0) return;
    py::bytes payload = py::module_::import("pickle").attr("dumps")(label);
    if (!detail::write_frame(fd, detail::kStep, payload)) _exit(4);
}

// The helper's side: limits for this process (the address space it has now
// and `bytes` more; no Ctrl-C, which the caller handles; the first process
// the system ends when memory runs short), then each request read from `in`
// answered on `out`, until the caller closes its end. A request is (the
// budget's seconds, the data for `handle`); a helper whose memory ran out
// ends after its answer.
inline void serve_requests(int in, int out, long long bytes,
                           const std::function<py::object(py::handle)>& handle) {
    std::signal(SIGINT, SIG_IGN);
    if (FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
        std::fputs("1000", f);
        std::fclose(f);
    }
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0) {
        const rlim_t base = rlim_t(detail::address_space()), room = rlim_t(bytes);
        const rlim_t want = room >= RLIM_INFINITY - base ? RLIM_INFINITY : base + room;
        if (want < as.rlim_max) as.rlim_max = want;
        as.rlim_cur = as.rlim_max;
        setrlimit(RLIMIT_AS, &as);
    }
    detail::set_step_pipe(out);
    py::object pickle = py::module_::import("pickle");
    py::object loads = pickle.attr("loads");
    if (!detail::write_frame(out, detail::kReady, pickle.attr("dumps")(py::none()))) return;
    char kind;
    std::string request;
    while (detail::read_frame(in, kind, request)) {
        py::tuple envelope = loads(py::bytes(request));
        // The caller ends a request at its time; the processor time limit
        // only ends one whose caller was killed itself.
        double seconds = std::min(py::float_(envelope[0]).cast<double>(), 1e7);
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        rlimit cpu{};
        getrlimit(RLIMIT_CPU, &cpu);
        cpu.rlim_cur = rlim_t(detail::cpu_seconds(self) + 4 * seconds + 10);
        if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max)
            cpu.rlim_cur = cpu.rlim_max;
        setrlimit(RLIMIT_CPU, &cpu);
        py::object data = envelope[1];
        py::bytes outcome = detail::run_job([&] { return handle(data); });
        if (!detail::write_frame(out, detail::kOutcome, outcome)) return;
        if (std::string(py::str(loads(outcome).attr("__getitem__")(0))) == "memory") return;
    }
}

// Helper processes that import `module` and run its `_serve(in, out, bytes)`
// (which calls serve_requests): started at the first request (or by
// `prestart`), each kept for further requests while idle. One request per
// helper at a time: a thread whose request finds every helper busy starts
// another. A helper is ended after an overrun, and where the budget's memory
// differs from the one it was started with; a process that is a fork of the
// one that started the helpers starts its own.
class Helpers {
public:
    explicit Helpers(std::string module) : module_(std::move(module)) {}
    ~Helpers() {
        for (Helper& h : idle_) close_pipes(h);
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Starts a helper now, so that the first request finds it running.
    void prestart(const Budget& budget) {
        own();
        if (idle_.empty()) idle_.push_back(spawn(budget));
    }

    // `request` (plain data) answered by a helper within `budget`.
    py::object run(const Budget& budget, py::handle request, const Refusal& refuse) {
        own();
        py::object pickle = py::module_::import("pickle");
        py::bytes payload = pickle.attr("dumps")(py::make_tuple(budget.seconds, request));
        for (int attempt = 0;; ++attempt) {
            Helper h = take(budget);
            const double cpu_before = detail::cpu_of(h.pid);
            bool sent;
            {
                py::gil_scoped_release unlocked;
                sent = detail::write_frame_to_helper(h.to, detail::kRequest, payload);
            }
            detail::Reader reader;
            bool interrupted = false, ended = sent;
            if (sent) {
                try {
                    ended = detail::collect(h.from, budget.seconds, reader, interrupted);
                } catch (py::error_already_set&) {
                    end(h);
                    throw;
                }
            }
            if (ended && !interrupted && reader.has_outcome) {
                py::tuple outcome = pickle.attr("loads")(py::bytes(reader.outcome));
                if (std::string(py::str(outcome[0])) == "memory") {
                    end(h);
                    refuse({Overrun::Memory, detail::label_of(reader), "", true});
                }
                give_back(h);
                return detail::deliver(outcome);
            }
            if (interrupted) {
                end(h);
                throw py::error_already_set();
            }
            py::object label = detail::label_of(reader);
            rusage used{};
            const int status = end(h, &used);
            if (sent && !ended) {
                // Time that the helper spent working, not waiting for a busy
                // machine, would be spent again.
                const double cpu = detail::cpu_seconds(used) - std::max(cpu_before, 0.0);
                refuse({Overrun::Time, label, "", cpu_before >= 0 && cpu >= budget.seconds / 2});
            }
            // It ended before this request began (killed from outside, say):
            // another helper takes the request.
            if (!reader.has_label && attempt == 0) continue;
            refuse(ended_refusal(status, label));
        }
    }

private:
    struct Helper {
        pid_t pid = -1;
        int to = -1, from = -1;
        long long bytes = 0;
        bool ready = false;
    };

    // A fork of the process that started the helpers shares their pipes:
    // it forgets them (they stay the parent's) and starts its own.
    void own() {
        if (owner_ == getpid()) return;
        for (Helper& h : idle_) close_pipes(h);
        idle_.clear();
        owner_ = getpid();
    }

    static void close_pipes(Helper& h) {
        if (h.to >= 0) close(h.to);
        if (h.from >= 0) close(h.from);
        h.to = h.from = -1;
    }

    // Ends a helper (killed, reaped); its exit status, and its resource use.
    static int end(Helper& h, rusage* used = nullptr) {
        close_pipes(h);
        if (h.pid <= 0) return -1;
        kill(h.pid, SIGKILL);
        int status = 0;
        rusage u{};
        pid_t r;
        {
            py::gil_scoped_release unlocked;
            while ((r = wait4(h.pid, &status, 0, &u)) < 0 && errno == EINTR) {
            }
        }
        h.pid = -1;
        if (used) *used = u;
        return r > 0 ? status : -1;
    }

    static Overran ended_refusal(int status, py::object label) {
        const int sig = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (sig == SIGXCPU) return {Overrun::Time, label, "", false};
        // Out of address space an allocation that fails in a library aborts,
        // and the system ends the process it has no memory for.
        if (sig == SIGABRT || sig == SIGKILL) return {Overrun::Memory, label, "", false};
        return {Overrun::Crash, label,
                sig           ? "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")"
                : status >= 0 ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "it ended without a result",
                false};
    }

    Helper take(const Budget& budget) {
        while (!idle_.empty()) {
            Helper h = idle_.back();
            idle_.pop_back();
            if (h.bytes == budget.bytes && (h.ready || wait_ready(h))) return h;
            end(h);
        }
        Helper h = spawn(budget);
        if (!wait_ready(h)) {
            int status = end(h);
            PyErr_Format(PyExc_OSError,
                         "the helper process for symbolic work (%s) did not start (%s); its "
                         "error, if any, is shown above",
                         module_.c_str(),
                         WIFEXITED(status)
                             ? ("exit status " + std::to_string(WEXITSTATUS(status))).c_str()
                             : "it was ended by a signal");
            throw py::error_already_set();
        }
        return h;
    }

    void give_back(Helper& h) {
        if (idle_.size() >= kMostIdle) {
            end(h);
            return;
        }
        idle_.push_back(h);
    }

    // Waits, the lock released, for a new helper's word that it runs.
    bool wait_ready(Helper& h) {
        char kind = 0;
        std::string payload;
        bool ok;
        {
            py::gil_scoped_release unlocked;
            pollfd p{h.from, POLLIN, 0};
            ok = poll(&p, 1, kStartMillis) > 0 && detail::read_frame(h.from, kind, payload);
        }
        h.ready = ok && kind == detail::kReady;
        return h.ready;
    }

    Helper spawn(const Budget& budget) {
        py::object sys = py::module_::import("sys");
        std::string python = py::str(sys.attr("executable"));
        if (python.empty()) {
            PyErr_SetString(PyExc_OSError, "no interpreter to start a helper process with");
            throw py::error_already_set();
        }
        int requests[2], results[2];
        detail::new_pipe(requests);
        try {
            detail::new_pipe(results);
        } catch (py::error_already_set&) {
            close(requests[0]);
            close(requests[1]);
            throw;
        }
        // The helper reads the path this process imports from: the same
        // modules, whatever its environment says (-I: no PYTHON* variables).
        std::vector<std::string> args = {
            python,
            "-I",
            "-S",
            "-c",
            "import sys; sys.path[:] = sys.argv[3:]; import importlib; "
            "importlib.import_module(sys.argv[1])._serve(3, 4, int(sys.argv[2]))",
            module_,
            std::to_string(budget.bytes)};
        for (py::handle entry : sys.attr("path")) args.push_back(py::str(entry));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, requests[0], 3);
        posix_spawn_file_actions_adddup2(&actions, results[1], 4);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(requests[0]);
        close(results[1]);
        if (rc != 0) {
            close(requests[1]);
            close(results[0]);
            errno = rc;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        Helper h;
        h.pid = pid;
        h.to = requests[1];
        h.from = results[0];
        h.bytes = budget.bytes;
        return h;
    }

    static constexpr size_t kMostIdle = 2;
    static constexpr int kStartMillis = 60000;  // an import on a busy machine

    std::string module_;
    std::vector<Helper> idle_;
    pid_t owner_ = getpid();
};

}  // namespace vqkrt
