#pragma once

#include <pthread.h>

#include <cstdint>

// An auto-reset event: every return from `WaitforEvent` leaves it unsignalled.
// The flag is only touched under the mutex.
struct Nelvo_Event_t {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool unsignalled;
};

// Results of `WaitforEvent`.
enum : int {
  kEventSignalled = 0,
  kEventTimedOut = 1,
  kEventError = 2,
};

// A new, unsignalled event; null (with the reason logged) when it cannot be made.
Nelvo_Event_t* CreateEvnt();

// Signals the event and wakes one waiter; a signal nobody waits for stays set
// until the next wait. 0 (-1 for a null event).
int SetEvnt(Nelvo_Event_t* event);

// Waits up to `milliseconds` (a nominal duration, through platform::Timing,
// on the monotonic clock; negative waits without limit): 0 signalled, 1 timed
// out, 2 a failed wait or a null event.
int WaitforEvent(Nelvo_Event_t* event, int64_t milliseconds);

// Frees the event: 0, or -1 for a null event. A signaller still inside
// `SetEvnt` finishes first; nobody may call in once this has begun.
int DestroyEvent(Nelvo_Event_t* event);
