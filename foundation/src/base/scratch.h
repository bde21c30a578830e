// Scratch files: the temporary files (and directories) a backup, a restore
// or an export writes beside its target before it moves the result into
// place, named so that a later run can tell whether their writer still
// lives.
//
// A scratch name holds a writer tag, "<pid>-<start>": the writing process's
// id and its start time (clock ticks since boot, from /proc/<pid>/stat). A
// process id alone is reused; together with the start time it names one
// process. A killed writer leaves its scratch file behind; the next run
// into the same place removes the entries whose writer is gone
// (remove_abandoned). Where the start time cannot be read (no /proc) the
// tag says 0 and its files are never taken for abandoned: a leftover stays
// rather than a live writer's file going.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quilfen::base {

// "<pid>-<start>" of the calling process.
std::string writer_tag();

// Whether `name` begins with a writer tag ("<pid>-<start>", followed by
// the end or by '-' or '.') of a process that has ended. A name that does
// not begin so, or a tag whose start time is 0, is not abandoned.
bool writer_gone(std::string_view name);

// Removes the entries of `dir` whose names are `prefix` followed by the
// writer tag of a process that has ended, with all a directory holds; a
// symbolic link is removed itself, never followed. Failures are ignored: a
// leftover that cannot be removed stays.
void remove_abandoned(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace quilfen::base
