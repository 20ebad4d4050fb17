// What a run has made and not finished, for whoever ends it early to
// remove: the temporary archive of an unfinished add or delete, the copy a
// commit makes beside the archive, the partly written file of an
// extraction, and the files and directories made ahead of their turn. The
// registry belongs to the run's caller (the program keeps one for its
// interrupt handler, a library handle one each); its values are plain, so
// that a signal handler may read them as they stand and remove what they
// name without allocating or locking.
#pragma once

#include <signal.h>

#include <cstddef>

#include "base/bounded_text.h"

namespace zorv {

class reporter;

// What becomes of a registered temporary archive on an abnormal end.
enum temporary_archive_keeping : int {
    keep_never = 0,       // removed: the archive on disk is as it was
    keep_on_failure = 1,  // a finished archive being committed: kept and named after a
                          // failure, removed on an interrupt
    keep_always = 2,      // the only whole copy while the archive is rewritten in place
};

constexpr std::size_t cleanup_name_size = 1024;

class cleanup_registry {
public:
    cleanup_registry() = default;
    ~cleanup_registry();
    cleanup_registry(const cleanup_registry&) = delete;
    cleanup_registry& operator=(const cleanup_registry&) = delete;

    int temporary_archive_fd = -1;
    char temporary_archive_name[cleanup_name_size] = {};
    volatile int temporary_archive_keep = keep_never;  // a temporary_archive_keeping
    int commit_copy_fd = -1;
    char commit_copy_name[cleanup_name_size] = {};
    volatile int partial_output_pending = 0;
    char partial_output_name[cleanup_name_size] = {};

    // The partial output file, registered just before it is opened.
    void register_partial_output(const char* name);
    void clear_partial_output() { partial_output_pending = 0; }

    // Files, links and directories made ahead of their turn, for members
    // that threads code while the main thread goes on: an abnormal end
    // removes them, without a message, files before directories, as a run
    // that had not got that far would never have made them. The slots are
    // taken before the first is needed and changed by the main thread alone.
    // reserve_ahead_slots is false when there is not enough memory;
    // register_ahead gives the slot, or -1 when none is free (the name is
    // then not registered).
    bool reserve_ahead_slots(std::size_t count);
    int register_ahead(const char* name, bool directory);
    void forget_ahead(int slot);
    std::size_t free_ahead_slots() const { return ahead_free_count_; }
    void release_ahead_slots();

    // How a removal is told: a line of the words before, the name as a
    // terminal shows it, and the words after.
    using teller = void (*)(void* context, const char* before, const char* name, const char* after);

    // Removes everything registered and clears the registrations. On the
    // normal path (from_signal false) the partial output is told through
    // reports ("Removing: NAME") and a finished archive that is kept is an
    // error that says where it is. From a signal handler, with system calls
    // alone: the lines go to tell, and a temporary archive is kept only when
    // it is the only whole copy.
    void remove_unfinished(bool from_signal, reporter* reports, teller tell, void* tell_context);

    // Removes the registered partial output file, saying so through
    // reports, and clears the registration; nothing when none is registered.
    void remove_partial_output(reporter& reports);

    // The names of what an interrupt would remove, for a caller's own signal
    // handler: up to max of them into names, files before directories, and
    // their count. It reads the registrations as they stand, with no
    // allocation and no lock; a temporary archive that is the only whole
    // copy is not among them.
    std::size_t unfinished_names(const char** names, std::size_t max) const;

private:
    struct ahead_slot {
        volatile sig_atomic_t state;  // ahead_free, ahead_file or ahead_directory
        char name[cleanup_name_size];
    };
    void remove_ahead();

    ahead_slot* volatile ahead_slots_ = nullptr;
    volatile std::size_t ahead_count_ = 0;
    std::size_t* ahead_free_ = nullptr;  // a stack of the free slots' indices
    std::size_t ahead_free_count_ = 0;
};

// Fills set with the signals that interrupt a run: the terminal's interrupt,
// a hang-up, the termination that kill, timeout and a shutdown send, and a
// write to a pipe whose reader went away.
void interrupt_signal_set(sigset_t* set);

// Holds the interrupting signals off on this thread while a file is made
// and registered, or moved into place, so that an interrupt never meets a
// file the clean-up does not know of; a signal that came meanwhile is
// delivered when this ends.
class interrupts_held {
public:
    interrupts_held() {
        sigset_t interrupts;
        interrupt_signal_set(&interrupts);
        ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
    }
    ~interrupts_held() { release(); }
    void release() {
        if (held_)
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        held_ = false;
    }
    // Once the new archive is in place the run's work is done, and an
    // interrupt can no longer take it back: the signals stay held to the
    // end of the run, which ends with the status of that work (a library
    // call gives the thread back its signal mask as it returns).
    void keep_to_the_end() { held_ = false; }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

private:
    sigset_t previous_;
    bool held_ = true;
};

}  // namespace zorv
