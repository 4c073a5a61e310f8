// Internal: the arena behind secret_memory, with the page lock as a
// parameter so that a refusal can be tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace secret_memory {

class Arena {
public:
    using LockPages = bool (*)(std::uint8_t* memory, std::size_t bytes);

    // `bytes` of pages, locked with `lock` when it agrees. An arena whose
    // pages cannot be had holds nothing: every allocation gives nullptr.
    Arena(std::size_t bytes, LockPages lock);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    std::uint8_t* allocate(std::size_t bytes) noexcept;
    bool release(std::uint8_t* memory, std::size_t bytes) noexcept;
    bool locked() const { return locked_; }

    // Allocations are made of whole units.
    static constexpr std::size_t UNIT = 32;

private:
    static std::size_t units_for(std::size_t bytes) { return (bytes + UNIT - 1) / UNIT; }

    std::mutex mu_;
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    bool locked_ = false;
    std::vector<bool> used_;  // one flag per unit, under mu_
};

}  // namespace secret_memory
