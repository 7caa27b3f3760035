// The read-ahead budget: what the reader takes a share of for each file it
// loads ahead of the caller. Nothing here is exported.
#ifndef DBUTIL_READ_BUDGET_H
#define DBUTIL_READ_BUDGET_H

#include <atomic>
#include <cstddef>

namespace dbutil {

// The bytes that the workers together may hold of files read ahead.
class ReadAheadBudget {
public:
    explicit ReadAheadBudget(std::size_t bytes) noexcept : left_(bytes) {}
    ReadAheadBudget(const ReadAheadBudget &) = delete;
    ReadAheadBudget &operator=(const ReadAheadBudget &) = delete;

    // A part of a budget, held for the life of the object. Refused (false)
    // when more bytes are asked for than are left; with no budget, or no
    // bytes asked for, always granted.
    class Share {
    public:
        Share(ReadAheadBudget *budget, std::size_t bytes) noexcept
            : budget_(budget && bytes > 0 && budget->take(bytes) ? budget : nullptr), bytes_(bytes),
              granted_(!budget || bytes == 0 || budget_ != nullptr) {}
        ~Share() {
            if (budget_) budget_->left_.fetch_add(bytes_);
        }
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;
        explicit operator bool() const { return granted_; }

    private:
        ReadAheadBudget *budget_;
        std::size_t bytes_;
        bool granted_;
    };

private:
    bool take(std::size_t bytes) noexcept {
        std::size_t left = left_.load();
        while (left >= bytes) {
            if (left_.compare_exchange_weak(left, left - bytes)) return true;
        }
        return false;
    }
    std::atomic<std::size_t> left_;
};

}  // namespace dbutil

#endif
