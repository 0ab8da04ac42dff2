/*
 * Keeps two per-thread values: the stop token of the innermost open scope, and a flag that taking
 * it clears.
 */
#include "brisk/framework/detail/StopToken.h"

#include <utility>

namespace brisk::detail {

namespace {
thread_local const std::stop_token* tCurrentStop = nullptr;
thread_local bool tStoppedBeforeStart = false;
}  // namespace

const std::stop_token* CurrentStopTokenOf() noexcept { return tCurrentStop; }

// Keeps AStop's address, not a copy, so the token must outlive the scope; nested scopes must close
// in reverse order, as each restores the pointer it found.
TStopScope::TStopScope(const std::stop_token& AStop) noexcept
    : FOuter(std::exchange(tCurrentStop, &AStop)) {}

TStopScope::~TStopScope() { tCurrentStop = FOuter; }

void NoteStoppedBeforeStart() noexcept { tStoppedBeforeStart = true; }

bool TakeStoppedBeforeStart() noexcept { return std::exchange(tStoppedBeforeStart, false); }

}  // namespace brisk::detail
