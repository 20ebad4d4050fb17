// Writers of one archive take turns: every command that rewrites an archive
// holds a lock on that archive from before it reads the old archive to the
// end of the run. Writers of different archives never wait for each other,
// in one directory or not. Readers take no lock.
//
// An archive that exists is locked by an exclusive advisory lock (flock) on
// its file. A commit replaces that file by a rename, so a writer that waited
// for the lock may hold it on a file the name no longer leads to: once the
// lock is held, the name is looked up again, and when it leads elsewhere the
// writer lets that lock go and starts over with the file there. The file
// that a commit puts in the archive's place is locked before it takes the
// name, so that the archive under its name is held without a gap until the
// committing run ends.
//
// A name that no file holds yet has no file to lock: it is claimed instead,
// by binding a socket of the abstract namespace whose name is made of the
// device and inode of the archive's directory and a hash of the archive's
// own name. Only one socket can be bound to a name; another writer that
// finds it bound connects to it and waits until the connection breaks,
// which happens when the claiming process closes the socket, at the latest
// when it ends. The claim is kept to the end of the run, and the file the
// claiming run makes is locked before it takes the name; a writer that
// claims a name looks again afterwards, and when a file is there by then it
// locks that file as for an existing archive. (Only Linux has the abstract
// namespace: elsewhere the name is claimed by the flock of its directory,
// so that new archives in one directory are made one after another.)
//
// Both kinds end when the run lets them go, at the latest with the process
// that holds them, so a crash leaves nothing behind, and neither needs the
// right to read the directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "archive/run.h"

namespace zorv {

// The locks of one run that rewrites an archive: taken as the run goes,
// held by this object, and let go when it goes (closing their descriptors
// ends them). It belongs to the run's rewrite of its archive.
class writer_lock : public run_part {
public:
    explicit writer_lock(run_context& run) : run_part(run) {}
    ~writer_lock();
    writer_lock(const writer_lock&) = delete;
    writer_lock& operator=(const writer_lock&) = delete;

    // Takes the lock of the archive at `target`, a name with symbolic links
    // followed (the file a commit writes), unless this run holds it already.
    // `archive` is the descriptor of the archive as opened for reading (it
    // must be the file at target), or -1 when no file could be opened there:
    // the name is then claimed. When another run holds the lock, says so once
    // and waits, or with --no-wait ends the run with status 1. A file system
    // without locks lets the run go on with a warning; any other failure to
    // lock ends the run with status 1, naming the reason. Returns false when
    // the lock on `archive` was taken but the name no longer leads to that
    // file (another writer's commit replaced it meanwhile): the lock is let
    // go, and the caller opens the archive again.
    bool lock_archive(const char* target, int archive);

    // The descriptor of a file about to take an archive's name by a rename
    // (the finished temporary archive, the copy beside the archive): locked
    // first, when this run holds a lock, so that the lock goes on with the
    // new file.
    void lock_before_commit(int fd);
    // After that rename: the descriptor is kept open as long as the locks
    // are (closing it would end its lock) and its owner gives it up.
    void keep_commit_lock(int fd);

private:
    // A run locks its archive (and, when it replaced it meanwhile, the file
    // of another writer's commit once more), claims a name or two that no
    // file holds, and keeps the lock of the file its commit puts in place.
    static constexpr int most_locks = 8;

    enum class lock_kind { file, claim, commit };

    struct held_lock {
        lock_kind kind;
        // file: the file locked; claim: the directory of the name claimed.
        dev_t device;
        ino_t inode;
        std::uint64_t name_hash;  // claim: of the name in that directory
        int fd;                   // open as long as the lock is held
    };

    void keep(lock_kind kind, dev_t device, ino_t inode, std::uint64_t name_hash, int fd);
    bool held_already(lock_kind kind, dev_t device, ino_t inode, std::uint64_t name_hash) const;
    void warn_unlocked(const char* name, int error);
    [[noreturn]] void refuse_unlocked(const char* name, int error);
    void on_busy(const char* name);
    bool lock_file(int fd, const char* name);
    void claim_name(const char* target);
#if ZORV_HAVE_ABSTRACT_SOCKETS
    void claim_by_socket(const char* target, const struct stat& status, const char* base);
#else
    void claim_by_directory(const char* target, const char* directory, const struct stat& status);
#endif
    bool lock_archive_file(const char* target, int archive);

    held_lock held_[most_locks] = {};
    int count_ = 0;
    bool waiting_said_ = false;  // "waiting for it to finish" is said once a run
    bool locking_ = false;       // some lock was taken: the commit's file is locked too
};

}  // namespace zorv
