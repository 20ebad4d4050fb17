// _zorv: the binding of the C API of zorv.h for the Python package zorv.
//
// Each class wraps one handle of the API. The interpreter's lock is let go
// while the library works, and each handle is kept to one thread at a time
// by a mutex of its own, taken after the lock is let go (so that a thread
// waiting for the handle never holds the interpreter). Callbacks into
// Python (an archive read from a Python file object) take the interpreter's
// lock again, on whichever thread the library calls them; an exception they
// raise is kept and raised again when the library's call returns. The
// package's Python layer (zorv/*.py) gives the zipfile-like interface; this
// file only turns the API's calls, records and statuses into Python's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- errors

// The exception classes of zorv._errors, looked up once when the extension
// is loaded (the package imports _errors before the extension).
struct error_classes {
    py::object lzh_error;
    py::object bad_file;
};

error_classes& errors() {
    static error_classes* classes = [] {
        auto* made = new error_classes();
        py::module_ module = py::module_::import("zorv._errors");
        made->lzh_error = module.attr("LzhError");
        made->bad_file = module.attr("BadLzhFile");
        return made;
    }();
    return *classes;
}

[[noreturn]] void raise(py::handle type, py::object value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle type, const std::string& message) { raise(type, py::str(message)); }

// Raises the Python exception for a status of the library, with its
// message: OSError (of the errno's subclass) for the system's failures,
// MemoryError, KeyError for a name that selects no member, BadLzhFile for a
// damaged or foreign archive or data, FileExistsError, ValueError for a bad
// argument, NotImplementedError for what this version of the library does
// not do yet, and LzhError for the rest (a refused name, a name the
// archive's encoding cannot hold, a locked archive).
[[noreturn]] void raise_status(int status, const char* message, int error_number, const char* filename = nullptr) {
    const std::string text = message != nullptr && *message != '\0' ? message : zorv_status_name(status);
    switch (status) {
    case ZORV_ERROR_MEMORY:
        throw std::bad_alloc();
    case ZORV_ERROR_SYSTEM: {
        // A failure without an error number is no system call's: the
        // source ended where the archive goes on.
        if (error_number == 0)
            raise(errors().bad_file, text);
        const std::string what = text + ": " + std::strerror(error_number);
        const int number = error_number;
        py::object error = filename != nullptr
                               ? py::reinterpret_steal<py::object>(PyObject_CallFunction(
                                     PyExc_OSError, "isy", number, what.c_str(), filename))
                               : py::reinterpret_steal<py::object>(
                                     PyObject_CallFunction(PyExc_OSError, "is", number, what.c_str()));
        if (!error)
            throw py::error_already_set();
        raise(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), error);
    }
    case ZORV_ERROR_EXISTS: {
        py::object error = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_FileExistsError, "is", EEXIST, text.c_str()));
        if (!error)
            throw py::error_already_set();
        raise(PyExc_FileExistsError, error);
    }
    case ZORV_ERROR_NO_MEMBER:
        raise(PyExc_KeyError, text);
    case ZORV_ERROR_NOT_ARCHIVE:
    case ZORV_ERROR_HEADER:
    case ZORV_ERROR_TRUNCATED:
    case ZORV_ERROR_DATA:
    case ZORV_ERROR_CRC:
    case ZORV_ERROR_METHOD:
        raise(errors().bad_file, text);
    case ZORV_ERROR_NAME:
        raise(errors().lzh_error, text + " (the encoding argument chooses the archive's encoding of names)");
    case ZORV_ERROR_ARGUMENT:
        if (text == "not available yet")
            raise(PyExc_NotImplementedError, text);
        raise(PyExc_ValueError, text);
    default:
        raise(errors().lzh_error, text);
    }
}

// A Python exception that a callback met, kept until the library's call
// returns to the binding.
class pending_error {
public:
    // In a callback, with the interpreter's lock held.
    void keep(py::error_already_set&& error) {
        if (!error_)
            error_.emplace(std::move(error));
    }
    // After the library's call, with the lock held: raises what was kept.
    void raise_if_kept() {
        if (error_) {
            py::error_already_set error = std::move(*error_);
            error_.reset();
            throw error;
        }
    }
    void clear() { error_.reset(); }

private:
    std::optional<py::error_already_set> error_;
};

bool interpreter_finishing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A name or path given as bytes (the package encodes str itself), or None.
struct optional_bytes {
    std::optional<std::string> value;
    const char* get() const { return value ? value->c_str() : nullptr; }
};

optional_bytes bytes_or_none(const py::object& object) {
    if (object.is_none())
        return {};
    return {std::string(py::bytes(object))};
}

// A handle of the API: freed with the interpreter's lock let go, since its
// thread may be waiting for the lock in a callback.
template <class Handle, void (*Free)(Handle*)>
class owned_handle {
public:
    explicit owned_handle(Handle* handle) : handle_(handle) {
        if (handle_ == nullptr)
            throw std::bad_alloc();
    }
    ~owned_handle() { reset(); }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;

    Handle* get() const { return handle_; }
    void reset() {
        if (handle_ == nullptr)
            return;
        Handle* handle = std::exchange(handle_, nullptr);
        if (PyGILState_Check() && !interpreter_finishing()) {
            py::gil_scoped_release unlocked;
            Free(handle);
        } else {
            Free(handle);
        }
    }

private:
    Handle* handle_;
};

// --------------------------------------------------------------- options

void check_option(int status, const char* argument, const std::string& value) {
    if (status != ZORV_OK)
        raise(PyExc_ValueError, "invalid " + std::string(argument) + " argument: " + value);
}

class options {
public:
    options(const py::object& encoding, const std::string& method, int header_level, const py::object& threads,
            bool overwrite, bool broken)
        : handle_(zorv_options_new()) {
        zorv_options* o = handle_.get();
        if (!encoding.is_none()) {
            const std::string name = py::str(encoding);
            if (zorv_options_set_archive_encoding(o, name.c_str()) != ZORV_OK)
                raise(PyExc_LookupError, "unknown encoding for the encoding argument: " + name);
        }
        check_option(zorv_options_set_method(o, method.c_str()), "method", method);
        check_option(zorv_options_set_header_level(o, header_level), "header_level", std::to_string(header_level));
        if (!threads.is_none()) {
            const int count = threads.cast<int>();
            if (count < 1)
                raise(PyExc_ValueError, "invalid threads argument: " + std::to_string(count) + " (at least 1)");
            check_option(zorv_options_set_threads(o, count), "threads", std::to_string(count));
        }
        zorv_options_set_overwrite(o, overwrite ? 1 : 0);
        zorv_options_set_broken_archive(o, broken ? 1 : 0);
    }

    const zorv_options* get() const { return handle_.get(); }

private:
    owned_handle<zorv_options, zorv_options_free> handle_;
};

// ------------------------------------------------------- Python file source

// A seekable binary Python file object shared by the readers of one
// archive: each reader keeps its own position, and the file is moved there
// only when another reader moved it meanwhile.
class shared_file {
public:
    explicit shared_file(py::object file) : file_(std::move(file)) {}

    // With the interpreter's lock held.
    ptrdiff_t read_at(std::int64_t position, void* buffer, std::size_t size) {
        if (position != file_position_) {
            file_position_ = -1;
            file_.attr("seek")(position);
            file_position_ = position;
        }
        py::object data = file_.attr("read")(size);
        char* bytes = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_Check(data.ptr())) {
            PyBytes_AsStringAndSize(data.ptr(), &bytes, &length);
        } else if (PyByteArray_Check(data.ptr())) {
            bytes = PyByteArray_AsString(data.ptr());
            length = PyByteArray_Size(data.ptr());
        } else {
            raise(PyExc_TypeError, "the archive's file object must give bytes from read()");
        }
        if (length < 0 || static_cast<std::size_t>(length) > size)
            raise(PyExc_ValueError, "the archive's file object gave more bytes than asked for");
        std::memcpy(buffer, bytes, static_cast<std::size_t>(length));
        file_position_ += length;
        return length;
    }

    std::int64_t size() {
        file_position_ = -1;
        const std::int64_t end = file_.attr("seek")(0, 2).cast<std::int64_t>();
        file_position_ = end;
        return end;
    }

private:
    py::object file_;
    std::int64_t file_position_ = -1;  // unknown
};

// One reader's position in a shared file, and the callbacks over it.
struct file_cursor {
    std::shared_ptr<shared_file> file;
    std::int64_t start = 0;  // where the file stood when the first reader was opened
    std::int64_t position = 0;
    pending_error* pending = nullptr;

    static ptrdiff_t read(void* user, void* buffer, size_t size) {
        auto* cursor = static_cast<file_cursor*>(user);
        if (interpreter_finishing())
            return -1;
        py::gil_scoped_acquire locked;
        try {
            const ptrdiff_t got = cursor->file->read_at(cursor->position, buffer, size);
            cursor->position += got;
            return got;
        } catch (py::error_already_set& error) {
            cursor->pending->keep(std::move(error));
            return -1;
        }
    }

    static int64_t seek(void* user, int64_t offset, int whence) {
        auto* cursor = static_cast<file_cursor*>(user);
        std::int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = cursor->position;
        } else if (whence == SEEK_END) {
            if (interpreter_finishing())
                return -1;
            py::gil_scoped_acquire locked;
            try {
                base = cursor->file->size();
            } catch (py::error_already_set& error) {
                cursor->pending->keep(std::move(error));
                return -1;
            }
        } else if (whence != SEEK_SET) {
            return -1;
        }
        if (offset < -base)
            return -1;
        cursor->position = base + offset;
        return cursor->position;
    }
};

// A member's fields, as the package's LzhInfo takes them: (name, stored
// name, method, size, packed size, CRC or None, time, mode, header level,
// system byte, header offset, is a directory, is a link, link target,
// comment); names and texts as bytes.
py::tuple member_fields(const zorv_member* member) {
    size_t stored_length = 0;
    const unsigned char* stored = zorv_member_stored_name(member, &stored_length);
    unsigned crc = 0;
    const bool has_crc = zorv_member_crc(member, &crc) != 0;
    return py::make_tuple(
        py::bytes(zorv_member_name(member)), py::bytes(reinterpret_cast<const char*>(stored), stored_length),
        py::str(zorv_member_method(member)), zorv_member_size(member), zorv_member_packed_size(member),
        has_crc ? py::object(py::int_(crc)) : py::object(py::none()), zorv_member_time(member, nullptr),
        zorv_member_mode(member), zorv_member_header_level(member), zorv_member_os(member),
        zorv_member_header_offset(member), zorv_member_is_directory(member) != 0,
        zorv_member_is_symlink(member) != 0, py::bytes(zorv_member_link_target(member)),
        py::bytes(zorv_member_comment(member)));
}

// Writes through a descriptor, for the write callback of a writer.
int write_to_descriptor(void* user, const void* bytes, size_t size) {
    const int fd = *static_cast<int*>(user);
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t done = ::write(fd, at, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return -1;
        at += done;
        size -= static_cast<size_t>(done);
    }
    return 0;
}

// ----------------------------------------------------------------- reader

// One outcome of an extraction, copied out of the library's record.
struct extract_outcome {
    std::string name;
    std::string path;
    int outcome;
    int status;
    std::string reason;
};

// What a call of the library on a handle came to.
struct call_result {
    int status = ZORV_OK;
    std::string message;
    int error_number = 0;
};

// A handle of the API bound for Python: its calls run without the
// interpreter's lock, one at a time, and raise for their failures.
template <class Handle, void (*Free)(Handle*), const char* (*Message)(const Handle*),
          int (*ErrorNumber)(const Handle*)>
class bound_handle {
public:
    // Frees the handle, once no call runs on it.
    void close() {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> hold(busy_);
        handle_.reset();
    }

    Handle* handle() { return handle_.get(); }
    std::mutex& busy() { return busy_; }

protected:
    explicit bound_handle(Handle* handle) : handle_(handle) {}

    // Runs body(handle) (which returns a status) without the interpreter's
    // lock and holding the handle; raises what a callback raised meanwhile.
    template <class Call>
    call_result run(Call&& body) {
        if (handle_.get() == nullptr)
            raise(PyExc_ValueError, "I/O operation on a closed archive");
        call_result result;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(busy_);
            result.status = body(handle_.get());
            if (result.status < 0) {
                result.message = Message(handle_.get());
                result.error_number = ErrorNumber(handle_.get());
            }
        }
        pending_.raise_if_kept();
        return result;
    }

    // The same, raising for a failure: ZORV_OK or ZORV_END.
    template <class Call>
    int call(Call&& body, const char* filename = nullptr) {
        const call_result result = run(std::forward<Call>(body));
        if (result.status < 0)
            raise_status(result.status, result.message.c_str(), result.error_number, filename);
        return result.status;
    }

    pending_error pending_;

private:
    owned_handle<Handle, Free> handle_;
    std::mutex busy_;
};

class reader : public bound_handle<zorv_reader, zorv_reader_free, zorv_reader_message, zorv_reader_error_number> {
public:
    explicit reader(const options& with) : bound_handle(zorv_reader_new(with.get())) {}

    void open_path(const py::bytes& path) {
        const std::string name = path;
        call([&](zorv_reader* r) { return zorv_reader_open_path(r, name.c_str()); }, name.c_str());
    }

    void open_fd(int fd) {
        call([&](zorv_reader* r) { return zorv_reader_open_fd(r, fd); });
    }

    // A seekable Python file object, read from where it stands.
    void open_file(const py::object& file) {
        cursor_ = std::make_unique<file_cursor>();
        cursor_->file = std::make_shared<shared_file>(file);
        cursor_->start = cursor_->position = file.attr("tell")().cast<std::int64_t>();
        cursor_->pending = &pending_;
        open_cursor();
    }

    // Another reader over the same Python file object as this one.
    void open_same_file(const reader& other) {
        if (!other.cursor_)
            raise(PyExc_ValueError, "the reader has no file object");
        auto file = other.cursor_->file;
        cursor_ = std::make_unique<file_cursor>();
        cursor_->file = std::move(file);
        cursor_->start = cursor_->position = other.cursor_->start;
        cursor_->pending = &pending_;
        open_cursor();
    }

    // The next member's fields, or None after the last.
    py::object next() {
        const zorv_member* member = nullptr;
        const int status = call([&](zorv_reader* r) { return zorv_reader_next(r, &member); });
        if (status == ZORV_END)
            return py::none();
        return member_fields(member);
    }

    void seek(std::int64_t header_offset) {
        call([&](zorv_reader* r) { return zorv_reader_seek(r, header_offset); });
    }

    // Up to size bytes of the current member's data: fewer only at its end.
    // The buffer grows as the data comes, so that a header's size alone
    // never decides how much memory is taken.
    py::bytes read(Py_ssize_t size) {
        constexpr Py_ssize_t first_allocation = Py_ssize_t{64} << 20;
        if (size < 0)
            raise(PyExc_ValueError, "negative size");
        Py_ssize_t allocated = std::min(size, first_allocation);
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, allocated);
        if (bytes == nullptr)
            throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(bytes);
        Py_ssize_t filled = 0;
        for (;;) {
            filled += fill(PyBytes_AS_STRING(result.ptr()) + filled, static_cast<size_t>(allocated - filled));
            if (filled < allocated || allocated == size)
                break;
            const Py_ssize_t grown = std::min(size, allocated * 2);
            PyObject* resized = result.release().ptr();
            if (_PyBytes_Resize(&resized, grown) != 0)
                throw py::error_already_set();
            result = py::reinterpret_steal<py::object>(resized);
            allocated = grown;
        }
        if (filled < allocated) {
            PyObject* resized = result.release().ptr();
            if (_PyBytes_Resize(&resized, filled) != 0)
                throw py::error_already_set();
            result = py::reinterpret_steal<py::object>(resized);
        }
        return py::reinterpret_borrow<py::bytes>(result);
    }

    // The current member's whole data, of the size its header gives,
    // expanded on this thread into the bytes returned; what comes past that
    // size (from a header that gives too little) is added at the end.
    py::bytes read_all(Py_ssize_t size) {
        if (size < 0)
            raise(PyExc_ValueError, "negative size");
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
        if (bytes == nullptr)
            throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(bytes);
        struct target {
            char* at;
            size_t room;
            std::string beyond;
        } into{PyBytes_AS_STRING(bytes), static_cast<size_t>(size), {}};
        auto put = [](void* user, const void* data, size_t count) {
            auto* t = static_cast<target*>(user);
            const size_t here = std::min(count, t->room);
            std::memcpy(t->at, data, here);
            t->at += here;
            t->room -= here;
            try {
                t->beyond.append(static_cast<const char*>(data) + here, count - here);
            } catch (...) {
                return -1;
            }
            return 0;
        };
        call([&](zorv_reader* r) { return zorv_reader_write_to(r, put, &into); });
        if (into.room == 0 && into.beyond.empty())
            return py::reinterpret_borrow<py::bytes>(result);
        const std::string head(PyBytes_AS_STRING(result.ptr()), static_cast<size_t>(size) - into.room);
        return py::bytes(head + into.beyond);
    }

    // Fills a writable buffer as far as the member's data goes: the count.
    Py_ssize_t readinto(const py::buffer& target) {
        py::buffer_info info = target.request(true);
        if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
            raise(PyExc_TypeError, "readinto needs a contiguous buffer of bytes");
        return fill(info.ptr, static_cast<size_t>(info.size));
    }

    void test() {
        call([&](zorv_reader* r) { return zorv_reader_test(r); });
    }

    // The archives found anywhere in the source: (offset, end) pairs.
    std::vector<std::pair<std::int64_t, std::int64_t>> scan() {
        std::vector<std::pair<std::int64_t, std::int64_t>> found;
        auto note = [](void* user, int64_t offset, int64_t end) {
            try {
                static_cast<std::vector<std::pair<std::int64_t, std::int64_t>>*>(user)->emplace_back(offset, end);
                return 0;
            } catch (...) {
                return 1;
            }
        };
        call([&](zorv_reader* r) { return zorv_reader_scan(r, note, &found); });
        return found;
    }

    // Extracts the named members (all when none are named) into directory;
    // gives every member's outcome as (name, path, outcome name, status,
    // reason) and the call's status.
    py::tuple extract(const py::bytes& directory, const std::vector<std::string>& names, unsigned flags) {
        const std::string where = directory;
        std::vector<const char*> name_pointers;
        for (const std::string& name : names)
            name_pointers.push_back(name.c_str());
        std::vector<extract_outcome> outcomes;
        auto note = [](void* user, const zorv_extract_record* record) {
            try {
                static_cast<std::vector<extract_outcome>*>(user)->push_back(
                    {record->name != nullptr ? record->name : "", record->path != nullptr ? record->path : "",
                     record->outcome, record->status, record->reason != nullptr ? record->reason : ""});
            } catch (...) {
            }
        };
        const call_result result = run([&](zorv_reader* r) {
            return zorv_reader_extract(r, where.c_str(), name_pointers.data(), name_pointers.size(), flags, note,
                                       &outcomes);
        });
        py::list records;
        for (const extract_outcome& o : outcomes)
            records.append(py::make_tuple(py::bytes(o.name), py::bytes(o.path), zorv_outcome_name(o.outcome),
                                          o.status, o.reason));
        return py::make_tuple(records, result.status, result.message, result.error_number);
    }

private:
    void open_cursor() {
        call([&](zorv_reader* r) {
            return zorv_reader_open_callbacks(r, file_cursor::read, file_cursor::seek, cursor_.get());
        });
    }

    Py_ssize_t fill(void* out, size_t size) {
        size_t filled = 0;
        call([&](zorv_reader* r) {
            int status = ZORV_OK;
            while (filled < size && status == ZORV_OK) {
                size_t produced = 0;
                status = zorv_reader_read(r, static_cast<unsigned char*>(out) + filled, size - filled, &produced);
                filled += produced;
            }
            return status;
        });
        return static_cast<Py_ssize_t>(filled);
    }

    std::unique_ptr<file_cursor> cursor_;
};

// ----------------------------------------------------------------- writer

class writer : public bound_handle<zorv_writer, zorv_writer_free, zorv_writer_message, zorv_writer_error_number> {
public:
    explicit writer(const options& with) : bound_handle(zorv_writer_new(with.get())) {}

    void open_path(const py::bytes& path, unsigned flags) {
        const std::string name = path;
        call([&](zorv_writer* w) { return zorv_writer_open_path(w, name.c_str(), flags); }, name.c_str());
    }

    // The archive written as a stream into a descriptor that stays the
    // caller's.
    void open_fd(int fd) {
        fd_ = fd;
        call([&](zorv_writer* w) { return zorv_writer_open_callback(w, write_to_descriptor, &fd_); });
    }

    void add_path(const py::bytes& path, const py::object& name) {
        const std::string file = path;
        const optional_bytes member = bytes_or_none(name);
        call([&](zorv_writer* w) { return zorv_writer_add_path(w, file.c_str(), member.get()); }, file.c_str());
    }

    void add_memory(const py::bytes& name, const py::buffer& data, std::int64_t time, unsigned mode) {
        const std::string member = name;
        py::buffer_info info = data.request();
        if (info.ndim > 1 && info.strides.back() != info.itemsize)
            raise(PyExc_TypeError, "the data must be a contiguous buffer");
        const size_t size = static_cast<size_t>(info.size * info.itemsize);
        call([&](zorv_writer* w) { return zorv_writer_add_memory(w, member.c_str(), info.ptr, size, time, mode); });
    }

    void add_directory(const py::bytes& name, std::int64_t time, unsigned mode) {
        const std::string member = name;
        call([&](zorv_writer* w) { return zorv_writer_add_directory(w, member.c_str(), time, mode); });
    }

    void copy_member(reader& from) {
        call([&](zorv_writer* w) {
            std::lock_guard<std::mutex> hold(from.busy());
            return zorv_writer_copy_member(w, from.handle());
        });
    }

    void remove(const py::bytes& name) {
        const std::string member = name;
        call([&](zorv_writer* w) { return zorv_writer_delete(w, member.c_str()); });
    }

    void set_method(const std::string& method) {
        call([&](zorv_writer* w) { return zorv_writer_set_method(w, method.c_str()); });
    }

    void set_header_level(int level) {
        call([&](zorv_writer* w) { return zorv_writer_set_header_level(w, level); });
    }

    void commit() {
        call([&](zorv_writer* w) { return zorv_writer_commit(w); });
    }

private:
    int fd_ = -1;
};

// ------------------------------------------------------------ bare streams

py::bytes compress(const std::string& method, const py::buffer& data) {
    py::buffer_info info = data.request();
    const size_t size = static_cast<size_t>(info.size * info.itemsize);
    std::string packed;
    auto append = [](void* user, const void* bytes, size_t count) {
        try {
            static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), count);
            return 0;
        } catch (...) {
            return -1;
        }
    };
    int status = ZORV_OK;
    {
        py::gil_scoped_release unlocked;
        status = zorv_encode_stream(method.c_str(), info.ptr, size, append, &packed, nullptr);
    }
    if (status == ZORV_ERROR_CALLBACK)
        throw std::bad_alloc();
    if (status == ZORV_ERROR_ARGUMENT)
        raise(PyExc_ValueError, "invalid method argument for compress: " + method);
    if (status < 0)
        raise_status(status, nullptr, 0);
    return py::bytes(packed);
}

py::bytes decompress(const std::string& method, const py::buffer& data, Py_ssize_t size) {
    if (size < 0)
        raise(PyExc_ValueError, "negative size");
    py::buffer_info info = data.request();
    const size_t packed_size = static_cast<size_t>(info.size * info.itemsize);
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr)
        throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(bytes);
    int status = ZORV_OK;
    {
        py::gil_scoped_release unlocked;
        status = zorv_decode_stream(method.c_str(), info.ptr, packed_size, PyBytes_AS_STRING(result.ptr()),
                                    static_cast<size_t>(size), nullptr);
    }
    if (status == ZORV_ERROR_ARGUMENT)
        raise(PyExc_ValueError, "invalid method argument for decompress: " + method);
    if (status < 0)
        raise_status(status, nullptr, 0);
    return py::reinterpret_borrow<py::bytes>(result);
}

}  // namespace

PYBIND11_MODULE(_zorv, m) {
    m.doc() = "The binding of libzorv's C API used by the package zorv.";
    errors();

    m.def("version", [] { return std::string(zorv_version()); }, "The library's version, such as \"1.2.0\".");
    m.def("compress", &compress, py::arg("method"), py::arg("data"));
    m.def("decompress", &decompress, py::arg("method"), py::arg("data"), py::arg("size"));

    m.attr("EXTRACT_EXACT_NAMES") = ZORV_EXTRACT_EXACT_NAMES;
    m.attr("WRITE_UPDATE") = ZORV_WRITE_UPDATE;
    m.attr("WRITE_EXCLUSIVE") = ZORV_WRITE_EXCLUSIVE;
    m.attr("OUTCOME_OK") = py::str(zorv_outcome_name(ZORV_OUTCOME_OK));
    m.attr("OUTCOME_EXTRACTED") = py::str(zorv_outcome_name(ZORV_OUTCOME_EXTRACTED));
    m.attr("OUTCOME_NOT_EXTRACTED") = py::str(zorv_outcome_name(ZORV_OUTCOME_NOT_EXTRACTED));
    m.def("raise_status", [](int status, const std::string& message, int error_number) {
        raise_status(status, message.c_str(), error_number);
    });

    py::class_<options>(m, "Options")
        .def(py::init<const py::object&, const std::string&, int, const py::object&, bool, bool>(),
             py::arg("encoding"), py::arg("method"), py::arg("header_level"), py::arg("threads"),
             py::arg("overwrite") = false, py::arg("broken") = false);

    py::class_<reader>(m, "Reader")
        .def(py::init<const options&>())
        .def("open_path", &reader::open_path)
        .def("open_fd", &reader::open_fd)
        .def("open_file", &reader::open_file)
        .def("open_same_file", &reader::open_same_file)
        .def("next", &reader::next)
        .def("seek", &reader::seek)
        .def("read", &reader::read)
        .def("read_all", &reader::read_all)
        .def("readinto", &reader::readinto)
        .def("test", &reader::test)
        .def("scan", &reader::scan)
        .def("extract", &reader::extract)
        .def("close", &reader::close);

    py::class_<writer>(m, "Writer")
        .def(py::init<const options&>())
        .def("open_path", &writer::open_path)
        .def("open_fd", &writer::open_fd)
        .def("add_path", &writer::add_path)
        .def("add_memory", &writer::add_memory)
        .def("add_directory", &writer::add_directory)
        .def("copy_member", &writer::copy_member)
        .def("remove", &writer::remove)
        .def("set_method", &writer::set_method)
        .def("set_header_level", &writer::set_header_level)
        .def("commit", &writer::commit)
        .def("close", &writer::close);
}
