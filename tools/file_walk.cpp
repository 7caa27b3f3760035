/*
 * Wraps the library's file walk for C++ callers: each step also collects the problems met on the
 * way, and a negative result becomes std::bad_alloc.
 */
#include "file_walk.h"

#include <new>

namespace dbcli {

FileWalk::FileWalk(const std::vector<std::string> &paths) {
    std::vector<const char *> raw;
    raw.reserve(paths.size());
    for (const std::string &path : paths) raw.push_back(path.c_str());
    walk_ = dbutil_walk_open(raw.data(), static_cast<int>(raw.size()));
    if (!walk_) throw std::bad_alloc();
}

void FileWalk::take_problems() {
    const char *path = nullptr;
    const char *reason = nullptr;
    while (dbutil_walk_take_problem(walk_, &path, &reason) == 1) problems_.push_back({path, reason});
}

bool FileWalk::next() {
    const int rc = dbutil_walk_next(walk_, &path_);
    // Before the throw, so that problems met up to a failure are kept.
    take_problems();
    if (rc < 0) throw std::bad_alloc();
    return rc == 1;
}

std::size_t FileWalk::count_rest(bool (*stop)()) {
    using Stop = bool (*)();
    // The library takes a plain function and a context pointer, so the lambda captures nothing and
    // finds stop through its address.
    const auto ask = [](void *context) { return (*static_cast<Stop *>(context))() ? 1 : 0; };
    const int64_t files = dbutil_walk_count_rest(walk_, stop ? +ask : nullptr, &stop);
    take_problems();
    if (files < 0) throw std::bad_alloc();
    return static_cast<std::size_t>(files);
}

}  // namespace dbcli
