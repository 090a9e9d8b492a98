/*
 * Keeps a per-thread pointer to the innermost scope's hooks; scopes must end in reverse order on
 * their own thread.
 */
#include "media/hooks.h"

namespace bv {

namespace {

const MediaHooks kNone{};
thread_local const MediaHooks *t_hooks = nullptr;

} // namespace

const MediaHooks &current_hooks() { return t_hooks ? *t_hooks : kNone; }

HookScope::HookScope(const MediaHooks &hooks) : hooks_(hooks), outer_(t_hooks) {
  // Points at the member copy, so the caller's argument may be a temporary.
  t_hooks = &hooks_;
}

HookScope::~HookScope() { t_hooks = outer_; }

} // namespace bv
