/*
 * Makes the empty profile record through the full constructor; the floor of 0 leaves the clock's
 * reading unchanged.
 */
#include "signin/foundation/result_records.h"

#include "signin/foundation/secure_clock.h"

namespace talvo::kvl::internal {

GetKvlProfileResultInternal::GetKvlProfileResultInternal()
    : GetKvlProfileResultInternal("", "", SecureClock::GetCurrentTime(0), 0, 0, 1, 2) {}

}  // namespace talvo::kvl::internal
