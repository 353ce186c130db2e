// Where the tests keep their scratch files: one directory of each test
// process, TMPDIR/ubnvpdm-test-<pid>, made at the first use and removed with
// all it holds when the process exits.  A process that dies before (a
// crash, a kill, a death test's child) leaves its root behind: the first use
// in any later test process removes the roots of processes that no longer
// run.  A death test's child run anew (the "threadsafe" style) keeps its
// files in its parent's root.
#pragma once

#include <filesystem>
#include <string>

// The process's root, made when it is not there yet.
const std::filesystem::path &scratch_root();

// A new directory in the root, "<prefix>-XXXXXX"; empty when none can be made.
std::filesystem::path make_scratch_dir(const std::string &prefix);

// A new empty file in the root, "<prefix>-XXXXXX", opened for reading and
// writing; its descriptor (-1 when none can be made) and its path.
int make_scratch_file(const std::string &prefix, std::string &path);

// Removes the root now, for a process that ends without running its exit
// handlers (_exit).
void remove_scratch_root();
