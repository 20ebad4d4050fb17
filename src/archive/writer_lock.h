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
// Both kinds end with the process that holds them, so a crash leaves
// nothing behind, and neither needs the right to read the directory.
#pragma once

namespace zorv {

// Takes the lock of the archive at `target`, a name with symbolic links
// followed (the file a commit writes), unless this run holds it already.
// `archive` is the descriptor of the archive as opened for reading (it
// must be the file at target), or -1 when no file could be opened there:
// the name is then claimed. When another run holds the lock, says so once
// on standard error and waits, or with --no-wait ends the run with status
// 1. A file system without locks lets the run go on with a warning; any
// other failure to lock ends the run with status 1, naming the reason.
// Returns false when the lock on `archive` was taken but the name no longer
// leads to that file (another writer's commit replaced it meanwhile): the
// lock is let go, and the caller opens the archive again.
bool lock_archive(const char* target, int archive);

// The descriptor of a file about to take an archive's name by a rename (the
// finished temporary archive, the copy beside the archive): locked first,
// when this run holds a lock, so that the lock goes on with the new file.
void lock_before_commit(int fd);
// After that rename: the descriptor is kept open to the end of the run
// (closing it would end its lock) and its owner gives it up.
void keep_commit_lock(int fd);

}  // namespace zorv
