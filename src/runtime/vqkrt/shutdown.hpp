// Stopping native work when the interpreter exits or the application ends.
//
// Once the interpreter finalizes, a thread that tries to take its lock is
// ended by the interpreter (pthread_exit): a forced unwind through whatever
// native frames the thread is in, whose destructors would then drop
// references without the lock. So no thread but the exiting one may be inside
// native frames when finalization begins. An atexit handler (atexit runs
// before the interpreter finalizes and ends daemon threads) stops the others
// and waits until they have left, however long that takes: finalizing before
// would abort the process, and ending it without finalizing would lose the
// program's exit status (the interpreter keeps it where no handler can read
// it) and what its files still buffer. The application stops its workers the
// same way when it ends, waiting at most kStopWait there.
//
// The waiting thread holds nothing the others could wait for: it releases
// the interpreter's lock between looks and holds no lock of the runtime; the
// workers hand their results to the GUI thread through queued signals, which
// do not wait for it. A signal handler's exception while the exit waits
// (Ctrl-C: KeyboardInterrupt) ends the process at once, as that exception
// would have ended the program, the standard streams flushed.
//
// Every compiled call (function.hpp) is a NativeFrame: a depth per module and
// thread, and at a thread's outermost frame of a module an entry in the list
// of threads inside native frames, which every module of the process shares
// (kept in the interpreter's dict). While a stop runs, for every thread but
// the stopping one:
// - stop_requested() is true: a native loop that runs without the lock checks
//   it, one that holds the lock calls stop_point();
// - the Python code run by a thread inside native frames raises SystemExit
//   (sent again every kStopRepeat, in case code swallowed it);
// - a compiled call of a thread that is inside no native frame raises
//   SystemExit at once (a thread inside may still call: its cleanup runs).
// SystemExit ends a thread silently (threading's excepthook ignores it).
#pragma once

#include <pybind11/pybind11.h>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace vqkrt {

namespace py = pybind11;

// How long the application's stop waits for the threads inside native frames
// to leave (the exit's waits until they have); how often a stop raises
// SystemExit in them again; how often it looks.
inline constexpr std::chrono::milliseconds kStopWait{5000};
inline constexpr std::chrono::milliseconds kStopRepeat{100};
inline constexpr std::chrono::milliseconds kStopPoll{1};

// The unwind of a thread the system ends (pthread_exit): a catch (...) that
// meets it must throw it on, before anything else.
#ifdef __GLIBCXX__
using forced_unwind = abi::__forced_unwind;
#else
struct forced_unwind {};  // never thrown
#endif

namespace detail {

// One per process, shared by every module; never freed (threads without the
// lock may read it until the process ends).
struct StopState {
    std::atomic<bool> stopping{false};
    std::atomic<unsigned long> stopper{0};  // the thread that stops the others
    // One entry per module and thread inside its native frames; changed and
    // read with the lock only.
    std::vector<unsigned long> inside;
    bool lasting = false;         // stopped until the process ends
    PyObject* at_exit = nullptr;  // the atexit handler, kept for the process's life
};

// The capsule's name; a new layout of StopState takes a new number.
inline constexpr const char* kStopStateName = "vqkrt.StopState.2";

inline StopState*& stop_state_slot() {
    static StopState* state = nullptr;
    return state;
}

// The calling thread's native frames of this module, and its identity, read
// once.
struct ThreadFrames {
    int depth = 0;
    unsigned long thread = 0;
};

inline ThreadFrames& thread_frames() {
    static thread_local ThreadFrames frames;
    return frames;
}

inline bool is_inside(const StopState& s, unsigned long thread) {
    return std::find(s.inside.begin(), s.inside.end(), thread) != s.inside.end();
}

inline void attach_stop_state();

// Ends the process at once, as the pending exception would have ended the
// program: SystemExit with its status, KeyboardInterrupt by SIGINT, any other
// printed, with status 1; sys.stdout, sys.stderr and the C streams flushed
// first. With the lock.
[[noreturn]] inline void end_process_as_pending() {
    int status = 1;
    const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        py::error_already_set raised;
        PyObject* code = PyObject_GetAttrString(raised.value().ptr(), "code");
        if (code == Py_None) {
            status = 0;
        } else if (code && PyLong_Check(code)) {
            status = static_cast<int>(PyLong_AsLong(code));
        } else if (code) {
            PyObject* err = PySys_GetObject("stderr");
            if (err && err != Py_None && PyFile_WriteObject(code, err, Py_PRINT_RAW) == 0)
                PyFile_WriteString("\n", err);
        }
        Py_XDECREF(code);
        PyErr_Clear();
    } else if (interrupted) {
        PyErr_Clear();
    } else {
        PyErr_Print();
    }
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);
        if (stream && stream != Py_None) Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
        PyErr_Clear();
    }
    std::fflush(nullptr);
    if (interrupted) {
        signal(SIGINT, SIG_DFL);
        kill(getpid(), SIGINT);
    }
    _exit(interrupted ? 128 + SIGINT : status);
}

}  // namespace detail

// Whether native work should stop because the interpreter exits or the
// application ends (never in the thread that stops the others); safe to call
// without the interpreter's lock.
inline bool stop_requested() {
    const detail::StopState* s = detail::stop_state_slot();
    return s && s->stopping.load(std::memory_order_acquire) &&
           s->stopper.load(std::memory_order_relaxed) != PyThread_get_thread_ident();
}

// With the interpreter's lock: throws the pending stop (SystemExit) when
// stop_requested().
inline void stop_point() {
    if (!stop_requested()) return;
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

// Stops the native work of every thread but the calling one and waits, the
// lock released, until they have left native frames (false: some had not).
// With `lasting` (the exit), the stop holds until the process ends and waits
// for as long as it takes, ending the process when a signal handler raises
// meanwhile; else it waits at most kStopWait and native work may start again
// afterwards. With the lock, from the main thread (one stop at a time).
inline bool stop_other_threads(bool lasting = false) {
    detail::attach_stop_state();
    detail::StopState& s = *detail::stop_state_slot();
    const unsigned long me = PyThread_get_thread_ident();
    s.lasting = s.lasting || lasting;
    s.stopper.store(me, std::memory_order_relaxed);
    s.stopping.store(true, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    auto next_raise = std::chrono::steady_clock::time_point();
    bool left;
    for (;;) {
        std::vector<unsigned long> others;
        for (unsigned long t : s.inside)
            if (t != me && std::find(others.begin(), others.end(), t) == others.end())
                others.push_back(t);
        const auto now = std::chrono::steady_clock::now();
        left = others.empty();
        if (left || (!s.lasting && now >= deadline)) break;
        if (s.lasting && PyErr_CheckSignals() != 0) detail::end_process_as_pending();
        if (now >= next_raise) {
            for (unsigned long t : others) PyThreadState_SetAsyncExc(t, PyExc_SystemExit);
            next_raise = now + kStopRepeat;
        }
        py::gil_scoped_release unlocked;
        std::this_thread::sleep_for(kStopPoll);
    }
    if (!s.lasting) {
        s.stopping.store(false, std::memory_order_release);
        s.stopper.store(0, std::memory_order_relaxed);
    }
    return left;
}

namespace detail {

inline PyObject* stop_at_exit(PyObject*, PyObject*) {
    stop_other_threads(true);
    Py_RETURN_NONE;
}

// In a forked child only the forking thread lives on.
inline PyObject* forget_other_threads(PyObject*, PyObject*) {
    StopState& s = *stop_state_slot();
    const unsigned long me = PyThread_get_thread_ident();
    s.inside.erase(
        std::remove_if(s.inside.begin(), s.inside.end(), [me](unsigned long t) { return t != me; }),
        s.inside.end());
    if (s.stopper.load(std::memory_order_relaxed) != me) {
        s.stopping.store(false, std::memory_order_release);
        s.lasting = false;
    }
    Py_RETURN_NONE;
}

inline py::object c_function(PyMethodDef* def) {
    return py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
}

// This module's handle on the process's StopState, made by the first module
// that asks, which also registers the atexit and fork handlers. With the lock.
inline void attach_stop_state() {
    StopState*& slot = stop_state_slot();
    if (slot) return;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) throw py::error_already_set();
    PyObject* found = PyDict_GetItemString(dict, kStopStateName);
    if (found) {
        auto* state = static_cast<StopState*>(PyCapsule_GetPointer(found, kStopStateName));
        if (!state) throw py::error_already_set();
        slot = state;
        return;
    }
    auto* state = new StopState();
    py::object capsule =
        py::reinterpret_steal<py::object>(PyCapsule_New(state, kStopStateName, nullptr));
    if (!capsule) {
        delete state;
        throw py::error_already_set();
    }
    if (PyDict_SetItemString(dict, kStopStateName, capsule.ptr()) < 0)
        throw py::error_already_set();
    slot = state;
    static PyMethodDef at_exit = {"_stop_native_work", stop_at_exit, METH_NOARGS,
                                  "Stop the native work of other threads before the "
                                  "interpreter finalizes."};
    static PyMethodDef at_fork = {"_forget_other_threads", forget_other_threads, METH_NOARGS,
                                  "Forget the native work of the threads a fork left behind."};
    py::object stop = c_function(&at_exit);
    py::module_::import("atexit").attr("register")(stop);
    state->at_exit = stop.release().ptr();
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           c_function(&at_fork));
}

// A compiled call's stay in native frames, counted for the stops above. While
// a stop runs, a thread that is inside no native frame is refused (SystemExit
// set; entered() is false).
class NativeFrame {
public:
    NativeFrame() : state_(stop_state_slot()), frames_(thread_frames()) {
        if (state_->stopping.load(std::memory_order_relaxed) && refused()) {
            state_ = nullptr;
            return;
        }
        if (frames_.depth++ == 0) {
            if (!frames_.thread) frames_.thread = PyThread_get_thread_ident();
            state_->inside.push_back(frames_.thread);
        }
    }
    ~NativeFrame() {
        if (state_ && --frames_.depth == 0) leave();
    }
    NativeFrame(const NativeFrame&) = delete;
    NativeFrame& operator=(const NativeFrame&) = delete;

    bool entered() const { return state_ != nullptr; }

private:
    bool refused() const {
        const unsigned long me = PyThread_get_thread_ident();
        if (state_->stopper.load(std::memory_order_relaxed) == me || is_inside(*state_, me))
            return false;
        PyErr_SetNone(PyExc_SystemExit);
        return true;
    }
    void leave() {
        std::vector<unsigned long>& inside = state_->inside;
        auto it = std::find(inside.rbegin(), inside.rend(), frames_.thread);
        if (it == inside.rend()) return;
        *it = inside.back();
        inside.pop_back();
    }

    StopState* state_;
    ThreadFrames& frames_;
};

}  // namespace detail

// Moves the exit's stop before the atexit handlers registered so far (atexit
// runs the last registered first), such as the Qt binding's teardown, which
// registers itself when imported. With the lock.
inline void stop_first_at_exit() {
    detail::attach_stop_state();
    py::handle stop(detail::stop_state_slot()->at_exit);
    py::module_ atexit = py::module_::import("atexit");
    atexit.attr("unregister")(stop);
    atexit.attr("register")(stop);
}

}  // namespace vqkrt
