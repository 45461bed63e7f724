#include "virtual_pc/memory.h"

#include <cstdlib>
#include <utility>

namespace platform {
namespace {

// Each block starts with the link to the one handed out before it.
struct Block {
    Block* earlier;
};
Block* latest = nullptr;
bool fail_next = false;

} // namespace

uint8_t* memory_block(uint32_t size, bool zeroed) {
    if (fail_next) {
        fail_next = false;
        return nullptr;
    }
    void* raw = zeroed ? std::calloc(1, sizeof(Block) + size) : std::malloc(sizeof(Block) + size);
    if (raw == nullptr) return nullptr;
    auto* block = static_cast<Block*>(raw);
    block->earlier = latest;
    latest = block;
    return reinterpret_cast<uint8_t*>(block + 1);
}

void memory_fail_next() { fail_next = true; }

void memory_reset() {
    while (latest != nullptr) std::free(std::exchange(latest, latest->earlier));
    fail_next = false;
}

} // namespace platform
