/*
 * Keeps, per thread, a pointer to the innermost scope's callback. Each scope restores its
 * predecessor, so scopes must end in reverse order on the thread that opened them.
 */
#include "internal/eventReceiver/connection_slot.h"

#include <utility>

namespace zerla::eventReceiver {
namespace {

thread_local std::function<bool()>* current_leaver = nullptr;

}  // namespace

bool LeaveConnectionSlot() { return current_leaver == nullptr || (*current_leaver)(); }

ScopedSlotLeaver::ScopedSlotLeaver(std::function<bool()> leave)
    : leave_(std::move(leave)), previous_(std::exchange(current_leaver, &leave_)) {}

ScopedSlotLeaver::~ScopedSlotLeaver() { current_leaver = previous_; }

}  // namespace zerla::eventReceiver
