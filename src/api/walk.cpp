// The walk's entries: the folder walk of the sync (keep/walk.h) for
// hosts, one file at a time.
#include "keep/walk.h"
#include "dbutil.h"
#include "internal.h"

#include <new>
#include <string>
#include <vector>

struct dbutil_walk {
    explicit dbutil_walk(std::vector<std::string> paths) : walk(std::move(paths)) {}
    dbutil::FileWalk walk;
    std::size_t problems_taken = 0;  // of walk.problems(), handed out already
    dbutil::WalkProblem taken;       // the last one handed out
    bool broken = false;             // memory ran out inside the walk: it is over
};

namespace {

// The stop of the count that runs on this thread, for FileWalk::count_rest,
// which takes a function alone.
struct CountStop {
    int (*stop)(void *context);
    void *context;
};
thread_local CountStop current_stop{nullptr, nullptr};

bool stop_now() { return current_stop.stop(current_stop.context) != 0; }

}  // namespace

extern "C" {

dbutil_walk *dbutil_walk_open(const char *const *paths, int count) {
    if (count < 0 || (count > 0 && !paths)) return nullptr;
    return dbutil::without_exceptions(static_cast<dbutil_walk *>(nullptr), [&]() -> dbutil_walk * {
        std::vector<std::string> roots;
        roots.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (!paths[i]) return nullptr;
            roots.emplace_back(paths[i]);
        }
        return new dbutil_walk(std::move(roots));
    });
}

int dbutil_walk_next(dbutil_walk *walk, const char **path) {
    if (!walk || !path || walk->broken) return -1;
    const int rc = dbutil::without_exceptions(-1, [&] { return walk->walk.next() ? 1 : 0; });
    if (rc < 0) walk->broken = true;
    if (rc == 1) *path = walk->walk.path().c_str();
    return rc;
}

int dbutil_walk_take_problem(dbutil_walk *walk, const char **path, const char **reason) {
    if (!walk || !path || !reason) return 0;
    std::vector<dbutil::WalkProblem> &problems = walk->walk.problems();
    if (walk->problems_taken == problems.size()) {
        // All handed out: their room is given back.
        problems.clear();
        walk->problems_taken = 0;
        return 0;
    }
    walk->taken = std::move(problems[walk->problems_taken++]);
    *path = walk->taken.path.c_str();
    *reason = walk->taken.reason.c_str();
    return 1;
}

int64_t dbutil_walk_count_rest(dbutil_walk *walk, int (*stop)(void *context), void *context) {
    if (!walk || walk->broken) return -1;
    const CountStop outer = current_stop;
    current_stop = {stop, context};
    const int64_t files = dbutil::without_exceptions(
        int64_t{-1}, [&] { return static_cast<int64_t>(walk->walk.count_rest(stop ? stop_now : nullptr)); });
    current_stop = outer;
    if (files < 0) walk->broken = true;
    return files;
}

void dbutil_walk_close(dbutil_walk *walk) { delete walk; }

}  // extern "C"
