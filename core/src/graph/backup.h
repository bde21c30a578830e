// Hot backups of an open database to one file, and restoring such a file
// into a new database directory.
//
// A backup is LMDB's copy of the environment, taken inside a read
// transaction, so writers go on meanwhile. It is written to a temporary file
// (mode 0600) beside the target and renamed over the target only when the
// copy succeeded, so a failed backup never destroys an older one. The target
// may not be the open database's own data or lock file.
//
// A backup asked to stop (the statement's interrupt, Ctrl-C) stops within a
// chunk of the copy (a mebibyte) or a few tens of milliseconds, removes its
// temporary file and fails with GraphError::interrupted(); the target is
// left as it was. LMDB's copy itself cannot be stopped, so it runs on a
// thread of its own and writes into a pipe, which the caller's thread drains
// into the temporary file; closing the pipe ends the copy. The interrupt
// is asked a last time before the rename (base::Interrupt::
// close_for_commit): a stop asked after that is too late, and the backup
// completes.
//
// Both make their result durable: the file is synced, then its directory.
//
// Restore first checks that the snapshot (a regular file, or a symbolic link
// to one) is an LMDB data file: two meta pages with LMDB's magic and format
// version and one page size, the newer naming a last page inside the file.
// Only then does it copy it into the destination directory, which it
// creates when needed: to a temporary file (mode 0600) that takes the name
// "data.mdb" in one step once it is complete, and never over an existing
// entry of that name. A failed or interrupted restore leaves no partial
// file. It stops within a mebibyte of the copy when asked, and asks a last
// time before that rename (close_for_commit): once the rename is reached
// the restore completes.
//
// Temporary files are named by their writer (base/scratch.h): a backup or
// restore removes those of killed earlier ones at the same place.
#pragma once

#include <string>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/store.h"

namespace quilfen::graph {

// Copies the open environment to `path`; with compact, free pages are left
// out and the pages renumbered (LMDB's compacting copy). `interrupt` (may be
// null) is the caller's statement's.
Result<void> backup(const GraphStore& store, const std::string& path, bool compact,
                    base::Interrupt* interrupt = nullptr);

// Copies the backup file `snapshot` to `destination`/"data.mdb".
// `interrupt` (may be null) is the caller's.
Result<void> restore(const std::string& snapshot, const std::string& destination,
                     base::Interrupt* interrupt = nullptr);

}  // namespace quilfen::graph
