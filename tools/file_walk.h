// The walk of import and check: the library's own folder walk, whose
// source the tool compiles in as well (it is no exported symbol).
#ifndef DBUTIL_CLI_FILE_WALK_H
#define DBUTIL_CLI_FILE_WALK_H

#include "../src/keep/walk.h"

namespace dbcli {
using dbutil::FileWalk;
using dbutil::FolderListing;
using dbutil::has_info_suffix;
using dbutil::PathList;
using dbutil::WalkProblem;
}  // namespace dbcli

#endif
