// vqk.decorators: method decorators.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Copies what functools.update_wrapper copies from `wrapped` onto `wrapper`.
void update_wrapper(py::handle wrapper, py::handle wrapped) {
    for (const char* name :
         {"__module__", "__name__", "__qualname__", "__doc__", "__annotations__"}) {
        if (py::hasattr(wrapped, name)) py::setattr(wrapper, name, wrapped.attr(name));
    }
    py::object src = py::getattr(wrapped, "__dict__", py::none());
    if (py::isinstance<py::dict>(src)) wrapper.attr("__dict__").attr("update")(src);
    py::setattr(wrapper, "__wrapped__", wrapped);
}

// The arguments of a call as (args tuple, kwargs dict).
std::pair<py::tuple, py::dict> call_arguments(const RawCall& c) {
    py::tuple args(c.nargs);
    for (Py_ssize_t i = 0; i < c.nargs; ++i)
        args[i] = py::reinterpret_borrow<py::object>(c.args[i]);
    py::dict kwargs;
    if (c.kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(c.kwnames); ++k)
            kwargs[PyTuple_GET_ITEM(c.kwnames, k)] =
                py::reinterpret_borrow<py::object>(c.args[c.nargs + k]);
    }
    return {args, kwargs};
}

// The worker threads of one wrapped function: each waits for the one started
// before it, so the calls run one at a time, in call order.
struct Queue {
    py::object last = py::none();
};

struct Call {
    py::object previous = py::none();
};

// One call of an execute_in_thread wrapper: a daemon thread that first waits
// for the thread of the call before it, then runs func; started at once.
py::object start_call(const std::string& mod, const std::string& qual, py::handle Thread,
                      const std::shared_ptr<Queue>& queue, py::object func, const RawCall& c) {
    std::pair<py::tuple, py::dict> given = call_arguments(c);
    auto call = std::make_shared<Call>();
    py::object target = make_raw_function(mod, qual, nullptr, [=](const RawCall&) {
        py::object previous = call->previous;
        call->previous = py::none();
        if (!previous.is_none()) previous.attr("join")();
        return invoke(func, given.first, given.second);
    });
    py::object thread = Thread(py::arg("target") = target, py::arg("daemon") = true);
    // No interpreter code runs between taking the last thread and putting
    // this one in its place, so no other call can slip in between.
    call->previous = queue->last;
    queue->last = thread;
    try {
        thread.attr("start")();
    } catch (py::error_already_set&) {
        if (queue->last.is(thread)) queue->last = call->previous;
        throw;
    }
    return thread;
}

py::object execute_in_thread(py::object func) {
    std::string qual = py::str(py::getattr(func, "__qualname__", py::str("execute_in_thread")));
    std::string mod = py::str(py::getattr(func, "__module__", py::str("vqk.decorators")));
    py::object Thread = py::module_::import("threading").attr("Thread");
    auto queue = std::make_shared<Queue>();
    py::object wrapper = make_raw_function(mod, qual, nullptr, [=](const RawCall& c) {
        return start_call(mod, qual, Thread, queue, func, c);
    });
    update_wrapper(wrapper, func);
    return wrapper;
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
    // The decorator the joint-distribution model wraps around each cached
    // method, outside its cache. It times nothing: the wrapper passes every
    // call, its result and its exceptions through unchanged, and carries the
    // wrapped function's name, documentation and __wrapped__.
    def(m, "timing", nullptr, Sig().arg("func"), [](const Args& a) -> py::object {
        py::object func = a.get("func");
        std::string qual = py::str(py::getattr(func, "__qualname__", py::str("timing")));
        std::string mod = py::str(py::getattr(func, "__module__", py::str("vqk.decorators")));
        // A compiled function binds like an interpreter function, so the
        // wrapper works as a method; the call passes through unchanged.
        py::object wrapper = make_raw_function(
            mod, qual, nullptr, [func](const RawCall& c) { return forward_call(func, c); });
        update_wrapper(wrapper, func);
        return wrapper;
    });
    def(m, "execute_in_thread", nullptr, Sig().arg("func"),
        [](const Args& a) -> py::object { return execute_in_thread(a.get("func")); });
}
