/*
 * Keeps the names of what a run has made but not finished, and deletes those things when the run
 * ends early. Each registration pairs a name buffer with a marker (a descriptor other than -1, a
 * pending flag or a slot state), and the removal code trusts a name only while its marker is set.
 * Ahead slots must be reserved before one can be registered; their indices then move between a
 * free stack and their holders. Normal code and a signal handler may both read this state, so the
 * order of the writes matters.
 */
#include "archive/cleanup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/report.h"

namespace zorv {

namespace {

// Zero has to mean free, because reserve_ahead_slots takes its slots zeroed from calloc and sets
// no state itself.
enum : int { ahead_free = 0, ahead_file = 1, ahead_directory = 2 };

constexpr int interrupting_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE};

// Holds the interrupting signals off for as long as it lives.
class signals_held {
public:
    // The earlier mask is saved and later put back whole, so a signal that was already blocked
    // stays blocked after the object ends.
    signals_held() {
        sigset_t interrupts;
        interrupt_signal_set(&interrupts);
        ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
    }
    ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

void interrupt_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int signal_number : interrupting_signals)
        sigaddset(set, signal_number);
}

// Frees the slot memory only; files still registered stay on disk unless remove_unfinished ran
// before.
cleanup_registry::~cleanup_registry() { release_ahead_slots(); }

void cleanup_registry::register_partial_output(const char* name) {
    // The name goes in before the flag, since remove_unfinished uses the name as soon as the flag
    // is nonzero.
    bounded_copy(partial_output_name, name, sizeof partial_output_name);
    partial_output_pending = 1;
}

void cleanup_registry::remove_partial_output(reporter& reports) {
    if (!partial_output_pending)
        return;
    reports.message("Removing: %s", partial_output_name);
    ::unlink(partial_output_name);
    // Cleared only after the unlink, so an interrupt in between still finds the file registered.
    partial_output_pending = 0;
}

bool cleanup_registry::reserve_ahead_slots(std::size_t count) {
    // Names registered in an earlier set of slots are forgotten here, without their files being
    // removed.
    release_ahead_slots();
    auto* slots = static_cast<ahead_slot*>(std::calloc(count, sizeof(ahead_slot)));
    auto* free_slots = static_cast<std::size_t*>(std::malloc(count * sizeof(std::size_t)));
    if (slots == nullptr || free_slots == nullptr) {
        std::free(slots);
        std::free(free_slots);
        return false;
    }
    // Filled downwards so that the lowest index is popped first: a count of 3 stores 2, 1, 0, and
    // register_ahead takes slot 0.
    for (std::size_t i = 0; i < count; ++i)
        free_slots[i] = count - 1 - i;
    ahead_free_ = free_slots;
    ahead_free_count_ = count;
    // The count stays 0 while the pointer changes, so a handler never walks a null array with a
    // nonzero count.
    ahead_count_ = 0;
    ahead_slots_ = slots;
    ahead_count_ = count;
    return true;
}

int cleanup_registry::register_ahead(const char* name, bool directory) {
    if (ahead_free_count_ == 0)
        return -1;
    std::size_t index = ahead_free_[--ahead_free_count_];
    ahead_slot& slot = ahead_slots_[index];
    bounded_copy(slot.name, name, sizeof slot.name);
    // Setting the state last publishes the slot; until then remove_ahead passes over it.
    slot.state = directory ? ahead_directory : ahead_file;
    return static_cast<int>(index);
}

void cleanup_registry::forget_ahead(int slot) {
    // The -1 that register_ahead gives when no slot is free may be passed here and does nothing.
    if (slot < 0 || static_cast<std::size_t>(slot) >= ahead_count_)
        return;
    ahead_slots_[slot].state = ahead_free;
    ahead_free_[ahead_free_count_++] = static_cast<std::size_t>(slot);
}

// The slots go with the signals held, so that a handler never reads slots
// that are being freed.
void cleanup_registry::release_ahead_slots() {
    ahead_slot* slots;
    {
        signals_held held;
        slots = ahead_slots_;
        ahead_count_ = 0;
        ahead_slots_ = nullptr;
    }
    std::free(slots);
    // The free stack is not read by remove_ahead or unfinished_names, so it can go once signals
    // are let through again.
    std::free(ahead_free_);
    ahead_free_ = nullptr;
    ahead_free_count_ = 0;
}

// Removes what was made ahead of its turn: the files and links first, then
// the directories, each pass taking those whose contents went in the pass
// before.
void cleanup_registry::remove_ahead() {
    ahead_slot* slots = ahead_slots_;
    std::size_t count = ahead_count_;
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].state == ahead_file) {
            ::unlink(slots[i].name);
            slots[i].state = ahead_free;
        }
    }
    for (bool removed = true; removed;) {
        removed = false;
        for (std::size_t i = 0; i < count; ++i) {
            // A directory that still has contents keeps its slot for the next pass. With "d" in
            // slot 0 and "d/e" in slot 1, the first pass removes only "d/e", the second "d", and
            // the third removes nothing and ends the loop. Any other error, such as a directory
            // already gone, frees the slot too, so the loop cannot spin on it.
            if (slots[i].state == ahead_directory &&
                (::rmdir(slots[i].name) == 0 || (errno != ENOTEMPTY && errno != EEXIST))) {
                slots[i].state = ahead_free;
                removed = true;
            }
        }
    }
}

void cleanup_registry::remove_unfinished(bool from_signal, reporter* reports, teller tell, void* tell_context) {
    if (commit_copy_fd != -1) {
        ::close(commit_copy_fd);
        commit_copy_fd = -1;
        ::unlink(commit_copy_name);
    }
    if (temporary_archive_fd != -1) {
        ::close(temporary_archive_fd);
        temporary_archive_fd = -1;
        // Worked out before the setting is reset below. With keep_on_failure a failed run keeps
        // the archive and an interrupt deletes it.
        bool keep = temporary_archive_keep == keep_always ||
                    (temporary_archive_keep == keep_on_failure && !from_signal);
        temporary_archive_keep = keep_never;
        if (!keep)
            ::unlink(temporary_archive_name);
        else if (from_signal)
            tell(tell_context, "Zorv: Error: the new archive is left in \"", temporary_archive_name, "\"");
        else if (reports != nullptr)
            reports->error("the new archive is left in \"%s\"", temporary_archive_name);
    }
    if (partial_output_pending) {
        if (from_signal || reports == nullptr) {
            if (tell != nullptr)
                tell(tell_context, "Zorv: Removing: ", partial_output_name, "");
            ::unlink(partial_output_name);
            partial_output_pending = 0;
        } else {
            remove_partial_output(*reports);
        }
    }
    remove_ahead();
}

std::size_t cleanup_registry::unfinished_names(const char** names, std::size_t max) const {
    std::size_t count = 0;
    auto give = [&](const char* name) {
        // Names beyond max are dropped, so the result counts the entries written, not all that are
        // registered.
        if (count < max)
            names[count++] = name;
    };
    if (commit_copy_fd != -1)
        give(commit_copy_name);
    // An archive under keep_on_failure is listed, because an interrupt would delete it.
    if (temporary_archive_fd != -1 && temporary_archive_keep != keep_always)
        give(temporary_archive_name);
    if (partial_output_pending)
        give(partial_output_name);
    const ahead_slot* slots = ahead_slots_;
    std::size_t slot_count = ahead_count_;
    for (int state : {ahead_file, ahead_directory})
        for (std::size_t i = 0; i < slot_count; ++i)
            if (slots[i].state == state)
                give(slots[i].name);
    return count;
}

}  // namespace zorv
